import { act, cleanup, fireEvent, screen, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { PatientQuery, SessionInfo } from '../api/types';
import { commandError, deferred, installBridge, removeBridge } from '../test/bridge';
import { SESSION } from '../test/fixtures';
import { page, patient } from '../test/patients';
import { flush, renderScreen } from '../test/render';
import { CommandPalette, PALETTE_SEARCH_DELAY_MS } from './CommandPalette';
import { KeyboardHelp } from './KeyboardHelp';
import type { PaletteAction } from './paletteActions';

beforeEach(() => {
  vi.useFakeTimers();
});

afterEach(() => {
  cleanup();
  vi.useRealTimers();
  removeBridge();
});

const NO_CLINICAL: SessionInfo = { ...SESSION, permissions: { ...SESSION.permissions, readClinical: false } };

function actions(): PaletteAction[] {
  return [
    { id: 'go-patients', label: 'Patients', icon: 'users', group: 'actions', run: vi.fn() },
    { id: 'go-settings', label: 'Settings', icon: 'settings', group: 'actions', run: vi.fn() },
    { id: 'lock', label: 'Lock', icon: 'lock', group: 'actions', run: vi.fn() },
    { id: 'section-overview', label: 'Overview', icon: 'fileText', group: 'sections', keys: '1', run: vi.fn() },
    { id: 'section-allergies', label: 'Allergies', icon: 'fileText', group: 'sections', keys: '4', run: vi.fn() },
  ];
}

function show(
  answer: (q: PatientQuery) => unknown,
  options: { session?: SessionInfo; language?: 'en' | 'uk'; list?: PaletteAction[] } = {},
) {
  const bridge = installBridge({ list_patients: (args) => answer(args.query as PatientQuery) });
  const list = options.list ?? actions();
  const onOpenPatient = vi.fn();
  const onClose = vi.fn();
  const utils = renderScreen(<CommandPalette actions={list} onOpenPatient={onOpenPatient} onClose={onClose} />, {
    session: options.session ?? SESSION,
    language: options.language ?? 'en',
  });
  const queries = () =>
    bridge.calls.filter((c) => c.command === 'list_patients').map((c) => c.args.query as PatientQuery);
  return { ...utils, bridge, list, onOpenPatient, onClose, queries };
}

const box = () => screen.getByRole('combobox') as HTMLInputElement;
const type = (text: string) => fireEvent.change(box(), { target: { value: text } });
const key = (name: string) => fireEvent.keyDown(box(), { key: name });
const options = () => screen.queryAllByRole('option').map((o) => o.querySelector('.palette-label')!.textContent);
const highlighted = () => screen.queryAllByRole('option').find((o) => o.getAttribute('aria-selected') === 'true');
const groups = () => [...document.querySelectorAll('.palette-group')].map((g) => g.textContent);
const wait = async (ms: number) => {
  await act(async () => {
    vi.advanceTimersByTime(ms);
  });
  await flush();
};

describe('CommandPalette', () => {
  it('opens focused with every action, sections first, and Enter runs the first entry', () => {
    const { list, onClose } = show(() => page([]));
    expect(document.activeElement).toBe(box());
    expect(screen.getByRole('dialog', { name: 'Search everywhere' })).toBeTruthy();
    expect(box().placeholder).toBe('Patient, section or action');
    expect(groups()).toEqual(['Chart sections', 'Actions']);
    expect(options()).toEqual(['Overview', 'Allergies', 'Patients', 'Settings', 'Lock']);
    expect(within(highlighted()!).getByText('1').tagName).toBe('KBD');
    expect(box().getAttribute('aria-activedescendant')).toBe(highlighted()!.id);
    key('Enter');
    expect(onClose).toHaveBeenCalledTimes(1);
    expect(list[3]!.run).toHaveBeenCalledTimes(1);
  });

  it('searches 150 ms after the last change, not again for trailing blanks, and lists patients first', async () => {
    const { queries, onOpenPatient, onClose } = show(() =>
      page([patient(1, { fullName: 'Коваленко Олена', requiresBreakGlass: true, demographicsVerified: false })], 40),
    );
    type('Ков');
    await wait(PALETTE_SEARCH_DELAY_MS - 1);
    type('Кова');
    await wait(PALETTE_SEARCH_DELAY_MS - 1);
    expect(queries()).toHaveLength(0);
    expect(document.querySelector('.palette-empty')!.textContent).toBe('Searching…');
    await wait(1);
    expect(queries()).toEqual([{ text: 'Кова', department: null, onlyMyDepartment: false, cursor: null, limit: 6 }]);
    type('Кова  ');
    await wait(PALETTE_SEARCH_DELAY_MS);
    expect(queries()).toHaveLength(1);
    expect(groups()).toEqual(['Patients · Showing 1 of 40']);
    const option = screen.getByRole('option');
    expect(option.querySelector('.palette-meta')!.textContent).toBe('45 years · F · 09/04/1980 · Emergency department');
    expect(within(option).getByText('Details unverified').className).toBe('badge badge-danger');
    expect(
      within(option).getByTitle('Opening this chart needs break-glass access with a justification.').textContent,
    ).toBe('Other department');
    key('Enter');
    expect(onClose).toHaveBeenCalled();
    expect(onOpenPatient).toHaveBeenCalledWith(expect.objectContaining({ fullName: 'Коваленко Олена' }));
  });

  it('carries out Enter pressed while searching once the search ends, on the same entry', async () => {
    const answer = deferred();
    const { list } = show(() => answer.promise);
    type('lock');
    expect(options()).toEqual(['Lock']);
    expect(highlighted()!.textContent).toContain('Lock');
    await wait(PALETTE_SEARCH_DELAY_MS);
    key('Enter');
    expect(list[2]!.run).not.toHaveBeenCalled();
    await act(async () => answer.resolve(page([patient(1, { fullName: 'Lockwood Anna' })])));
    expect(options()).toEqual(['Lockwood Anna', 'Lock']);
    expect(list[2]!.run).toHaveBeenCalledTimes(1);
  });

  it('wraps the arrows, and the mouse highlights without scrolling', async () => {
    const scrolled = vi.fn();
    Element.prototype.scrollIntoView = scrolled;
    try {
      show(() => page([]));
      key('ArrowUp');
      expect(highlighted()!.textContent).toContain('Lock');
      key('ArrowDown');
      expect(highlighted()!.textContent).toContain('Overview');
      const calls = scrolled.mock.calls.length;
      fireEvent.mouseMove(screen.getAllByRole('option')[3]!);
      expect(highlighted()!.textContent).toContain('Settings');
      expect(scrolled.mock.calls.length).toBe(calls);
      key('ArrowDown');
      expect(highlighted()!.textContent).toContain('Lock');
      expect(scrolled).toHaveBeenLastCalledWith({ block: 'nearest' });
    } finally {
      delete (Element.prototype as { scrollIntoView?: unknown }).scrollIntoView;
    }
  });

  it('without clinical access never searches patients; with nothing matching says so', async () => {
    const { queries } = show(() => page([patient(1)]), { session: NO_CLINICAL });
    type('zzz');
    expect(document.querySelector('.palette-empty')!.textContent).toBe('Nothing found.');
    await wait(PALETTE_SEARCH_DELAY_MS * 2);
    expect(queries()).toHaveLength(0);
  });

  it('shows no patients after a failure, and a locked answer ends the session', async () => {
    const first = show(() => {
      throw commandError('storage');
    });
    type('zzz');
    await wait(PALETTE_SEARCH_DELAY_MS);
    expect(document.querySelector('.palette-empty')!.textContent).toBe('Nothing found.');
    expect(first.context.sessionLost).not.toHaveBeenCalled();
    cleanup();
    const second = show(() => {
      throw commandError('locked');
    });
    type('zzz');
    await wait(PALETTE_SEARCH_DELAY_MS);
    expect(second.context.sessionLost).toHaveBeenCalledTimes(1);
  });

  it('drops an answer for an older query', async () => {
    const answers = [deferred(), deferred()];
    let n = 0;
    show(() => answers[n++]!.promise);
    type('ab');
    await wait(PALETTE_SEARCH_DELAY_MS);
    type('abc');
    await wait(PALETTE_SEARCH_DELAY_MS);
    await act(async () => answers[0]!.resolve(page([patient(1, { fullName: 'Old answer' })])));
    expect(options()).toEqual([]);
    await act(async () => answers[1]!.resolve(page([patient(2, { fullName: 'New answer' })])));
    expect(options()).toEqual(['New answer']);
  });

  it('closes on Escape and on a press on the backdrop, not inside the panel', () => {
    const { onClose } = show(() => page([]));
    fireEvent.mouseDown(screen.getByRole('dialog'));
    expect(onClose).not.toHaveBeenCalled();
    fireEvent.mouseDown(document.querySelector('.palette-backdrop')!);
    expect(onClose).toHaveBeenCalledTimes(1);
    key('Escape');
    expect(onClose).toHaveBeenCalledTimes(2);
  });

  it('matches actions in the interface language and speaks Ukrainian', async () => {
    const list = actions().map((a) => (a.id === 'lock' ? { ...a, label: 'Заблокувати' } : a));
    show(() => page([patient(1, { sex: 'male' })], 1), { language: 'uk', list });
    expect(box().placeholder).toBe('Пацієнт, розділ або дія');
    type('ЗАБЛ');
    expect(options()).toEqual(['Заблокувати']);
    await wait(PALETTE_SEARCH_DELAY_MS);
    expect(groups()).toEqual(['Пацієнти', 'Дії']);
    expect(document.querySelector('.palette-meta')!.textContent).toBe(
      '45 років · Ч · 09.04.1980 · Приймальне відділення',
    );
    expect(document.querySelector('.palette-keys')!.textContent).toBe('↑ ↓ вибрати · ↵ відкрити · Esc закрити');
  });
});

describe('KeyboardHelp', () => {
  it('lists the shortcuts with key caps, the sections row as 1 – 7', () => {
    const onClose = vi.fn();
    renderScreen(<KeyboardHelp onClose={onClose} />);
    const dialog = screen.getByRole('dialog', { name: 'Keyboard shortcuts' });
    const terms = [...dialog.querySelectorAll('.key-map dt')];
    expect(terms.map((dt) => [...dt.querySelectorAll('kbd')].map((k) => k.textContent))).toEqual([
      ['Ctrl', 'K'],
      ['1', '7'],
      ['↑', '↓'],
      ['↵'],
      ['J', 'K'],
      ['+', '−'],
      ['Esc'],
      ['?'],
    ]);
    expect(terms[1]!.textContent).toBe('1 – 7');
    expect([...dialog.querySelectorAll('.key-map dd')].map((dd) => dd.textContent)[0]).toBe(
      'Search everywhere: a patient, a chart section or an action',
    );
    expect(dialog.querySelector('p.muted')!.textContent).toBe(
      'The letters work on the Ukrainian layout too: J and K are where О and Л are.',
    );
    fireEvent.keyDown(dialog, { key: 'Escape' });
    expect(onClose).toHaveBeenCalledTimes(1);
  });
});
