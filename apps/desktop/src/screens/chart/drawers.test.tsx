import { act, cleanup, fireEvent, screen } from '@testing-library/react';
import { useState } from 'react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import type { RecordView, VersionView } from '../../api/types';
import { commandError, installBridge, removeBridge } from '../../test/bridge';
import { condition, FULL_CATALOG, note, view } from '../../test/chart';
import { flush, renderScreen } from '../../test/render';
import { CodeCatalogProvider } from '../../shared/CodeCatalog';
import { NoteReader } from './NoteReader';
import { RecordHistoryDrawer } from './RecordHistoryDrawer';

afterEach(() => {
  cleanup();
  removeBridge();
});

const author = { id: 'a', displayName: 'Olena Kovalenko', role: 'doctor' as const };
const version = (
  versionId: string,
  change: VersionView['change'],
  recordedAt: string,
  signatureValid = true,
): VersionView => ({
  versionId,
  change,
  record: condition('I10', change.type === 'created' ? 'active' : 'remission'),
  recordedAt,
  author,
  signatureValid,
});

function showHistory(answer: () => unknown) {
  const bridge = installBridge({ code_catalog: () => FULL_CATALOG, record_history: answer });
  const v = view(condition('I10'));
  renderScreen(
    <CodeCatalogProvider>
      <RecordHistoryDrawer view={v} onClose={vi.fn()} />
    </CodeCatalogProvider>,
  );
  return { bridge, v };
}

const entries = () =>
  [...document.querySelectorAll('ol.versions > li.version')].map((li) => ({
    head: li.querySelector('.row')!.textContent,
    reason: li.querySelector(':scope > p')?.textContent ?? null,
    signature: li.querySelector('.record-meta')!.lastElementChild!.textContent!.trim(),
  }));

describe('RecordHistoryDrawer', () => {
  it('numbers versions oldest first and lists them newest first with reasons and signatures', async () => {
    const { bridge, v } = showHistory(() => [
      version('v2', { type: 'amended', reason: 'typo in the code' }, '2026-03-02T10:00:00Z', false),
      version('v1', { type: 'created' }, '2026-03-01T10:00:00Z'),
      version('v3', { type: 'enteredInError', reason: 'wrong patient' }, '2026-03-03T10:00:00Z'),
    ]);
    await flush();
    expect(bridge.calls.find((c) => c.command === 'record_history')!.args).toEqual({ recordId: v.recordId });
    expect(entries()).toEqual([
      { head: 'Version 3Marked entered in error', reason: 'Reason: wrong patient', signature: 'Signature verified' },
      { head: 'Version 2Amended', reason: 'Reason: typo in the code', signature: 'Not verified!' },
      { head: 'Version 1Created', reason: null, signature: 'Signature verified' },
    ]);
    expect(document.querySelector('li.version .badge')!.className).toContain('badge-danger');
  });

  it('equal times keep the order received, the later one numbered higher', async () => {
    showHistory(() => [
      version('a', { type: 'created' }, '2026-03-01T10:00:00Z'),
      version('b', { type: 'amended', reason: 'second' }, '2026-03-01T10:00:00Z'),
    ]);
    await flush();
    expect(entries().map((e) => e.reason)).toEqual(['Reason: second', null]);
  });

  it('shows the integrity error in the drawer', async () => {
    showHistory(() => {
      throw commandError('integrity');
    });
    await flush();
    expect(screen.getByRole('alert').textContent).toMatch(/\(code: integrity\)$/);
  });
});

function Reader({ notes, start }: { notes: RecordView[]; start: string }) {
  const [open, setOpen] = useState(false);
  return (
    <>
      <button type="button" onClick={() => setOpen(true)}>
        Read
      </button>
      {open && (
        <NoteReader notes={notes} startId={start} patientName="Iryna Bondarenko" onClose={() => setOpen(false)} />
      )}
    </>
  );
}

const press = (init: KeyboardEventInit) => {
  const event = new KeyboardEvent('keydown', { bubbles: true, cancelable: true, ...init });
  act(() => {
    window.dispatchEvent(event);
  });
  return event;
};

describe('NoteReader', () => {
  const notes = [
    view(note('First', 'One')),
    view(note('Second', 'Two')),
    view(note('Retracted', 'Three'), { status: 'enteredInError', live: false }),
  ];
  const title = () => document.getElementById('reader-title')!.textContent;
  const size = () => document.querySelector('.reader-body')!.getAttribute('data-size');

  it('moves with the physical J and K keys, stopping at the ends, and leaves modified keys alone', () => {
    renderScreen(<Reader notes={notes} start={notes[0]!.recordId} />);
    fireEvent.click(screen.getByRole('button', { name: 'Read' }));
    expect(title()).toBe('First');
    expect(screen.getByRole('button', { name: 'Previous note' })).toHaveProperty('disabled', true);
    expect(press({ code: 'KeyK', key: 'л' }).defaultPrevented).toBe(true);
    expect(title()).toBe('First');
    press({ code: 'KeyJ', key: 'о' });
    expect(title()).toBe('Second');
    expect(press({ code: 'KeyJ', key: 'j', ctrlKey: true }).defaultPrevented).toBe(false);
    expect(press({ code: 'KeyK', key: 'k', altKey: true }).defaultPrevented).toBe(false);
    press({ code: 'KeyJ', key: 'j' });
    press({ code: 'KeyJ', key: 'j' });
    expect(title()).toBe('Retracted');
    expect(document.querySelector('#reader-title s')).toBeTruthy();
    expect(screen.getByText('Entered in error')).toBeTruthy();
    expect(screen.getByText('3 of 3')).toBeTruthy();
    expect(screen.getByRole('button', { name: 'Next note' })).toHaveProperty('disabled', true);
  });

  it('changes the text size within the six steps', () => {
    renderScreen(<Reader notes={notes} start={notes[1]!.recordId} />);
    fireEvent.click(screen.getByRole('button', { name: 'Read' }));
    expect(size()).toBe('17');
    for (let i = 0; i < 3; i++) press({ key: '=' });
    expect(size()).toBe('22');
    press({ key: '+' });
    expect(size()).toBe('22');
    expect(screen.getByRole('button', { name: 'Larger text' })).toHaveProperty('disabled', true);
    for (let i = 0; i < 5; i++) press({ key: i % 2 ? '\u2212' : '-' });
    expect(size()).toBe('15');
    expect(screen.getByRole('button', { name: 'Smaller text' }).textContent).toBe('\u0410\u2212');
  });

  it('Esc closes and gives focus back to the button that opened it', () => {
    renderScreen(<Reader notes={notes} start="missing" />);
    const read = screen.getByRole('button', { name: 'Read' });
    read.focus();
    fireEvent.click(read);
    expect(title()).toBe('First');
    expect(document.activeElement?.className).toBe('reader');
    press({ key: 'Escape' });
    expect(document.querySelector('.reader')).toBeNull();
    expect(document.activeElement).toBe(read);
  });
});
