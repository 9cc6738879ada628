import { cleanup, fireEvent, screen, within } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import type { RecordView } from '../../api/types';
import { getTranslator } from '../../i18n';
import { commandError, installBridge, removeBridge } from '../../test/bridge';
import { allergy, condition, FULL_CATALOG, medication, observation, view } from '../../test/chart';
import { flush, renderScreen } from '../../test/render';
import { CodeCatalogProvider } from '../../shared/CodeCatalog';
import { EnteredInErrorDialog } from './EnteredInErrorDialog';
import {
  RecordCard,
  RecordCardContext,
  RecordListCard,
  VitalTiles,
  type RecordCardContextValue,
} from '../../shared/RecordCard';
import { buildVitalTiles, sortRecordViews } from '../../shared/recordLists';

afterEach(() => {
  cleanup();
  removeBridge();
});

const en = getTranslator('en');

describe('sortRecordViews', () => {
  it('puts live records first, then the key, then newest; ties keep the chart order', () => {
    const a = view(condition('I10', 'active', '2026-01-01'));
    const b = view(condition('J45.9', 'active', '2026-01-01'));
    const resolved = view(condition('E11.9', 'resolved', '2026-02-01'));
    const struck = view(condition('I10', 'active', '2026-03-01'), { status: 'enteredInError', live: false });
    const newer = view(condition('I10', 'active', '2026-02-15'));
    const order = { active: 0, remission: 1, resolved: 2 } as const;
    const sorted = sortRecordViews([struck, a, resolved, b, newer], (v) =>
      v.record.kind === 'condition' ? order[v.record.clinicalStatus] : 0,
    );
    expect(sorted).toEqual([newer, a, b, resolved, struck]);
  });
});

describe('buildVitalTiles', () => {
  it('joins blood pressure taken together and prefers the newest verified reading', () => {
    const records = [
      view(observation('8480-6', 150, '2026-03-01T08:00:00Z')),
      view(observation('8462-4', 85, '2026-03-01T08:00:00Z')),
      view(observation('8867-4', 72, '2026-03-01T08:00:00Z')),
      view(observation('8867-4', 130, '2026-03-02T08:00:00Z'), { signatureValid: false }),
      view(observation('8302-2', 170, '2026-03-01T08:00:00Z')),
    ];
    const tiles = buildVitalTiles(records, FULL_CATALOG, en);
    expect(tiles.map((t) => [t.key, t.value, t.flag])).toEqual([
      ['bp', '150/85\u00a0mmHg', 'high'],
      ['8867-4', '72\u00a0/min', null],
    ]);
  });

  it('makes two tiles when the pressures were taken at different times; unknown codes use their display', () => {
    const records = [
      view(observation('8480-6', 120, '2026-03-01T08:00:00Z')),
      view(observation('8462-4', 80, '2026-03-01T08:05:00Z')),
      view(observation('29463-7', 70, '2026-03-01T08:05:00Z'), { signatureValid: false }),
    ];
    const tiles = buildVitalTiles(records, null, en);
    expect(tiles.map((t) => [t.key, t.label, t.unverified])).toEqual([
      ['8480-6', 'Systolic blood pressure', false],
      ['8462-4', 'Diastolic blood pressure', false],
      ['29463-7', 'Body weight', true],
    ]);
  });
});

describe('blood-pressure tile flags', () => {
  const bp = (sys: number, dia: number) => [
    view(observation('8480-6', sys, '2026-03-01T08:00:00Z')),
    view(observation('8462-4', dia, '2026-03-01T08:00:00Z')),
  ];
  it.each([
    [
      'both out of range: a low diastolic is not hidden by a high systolic',
      140,
      20,
      'high',
      [
        ['SYS', 'high'],
        ['DIA', 'low'],
      ],
    ],
    [
      'both high',
      180,
      110,
      'high',
      [
        ['SYS', 'high'],
        ['DIA', 'high'],
      ],
    ],
    ['only the systolic', 150, 85, 'high', [[null, 'high']]],
    ['only the diastolic', 120, 50, 'low', [[null, 'low']]],
    ['neither', 120, 80, null, []],
  ])('%s', (_name, sys, dia, flag, flags) => {
    const [tile] = buildVitalTiles(bp(sys, dia), FULL_CATALOG, en);
    expect(tile!.key).toBe('bp');
    expect(tile!.flag).toBe(flag);
    expect(tile!.flags.map((f) => [f.part, f.flag])).toEqual(flags);
  });

  it('the tile shows both flags, each named', () => {
    installBridge({ code_catalog: () => FULL_CATALOG });
    renderScreen(<VitalTiles tiles={buildVitalTiles(bp(140, 20), FULL_CATALOG, getTranslator('uk'))} />, {
      language: 'uk',
    });
    const badges = Array.from(document.querySelectorAll('.vital-tile .badge-warning')).map((b) => b.textContent);
    expect(badges).toEqual(['САТВище норми', 'ДАТНижче норми']);
  });
});

function context(extra: Partial<RecordCardContextValue> = {}): RecordCardContextValue {
  return {
    canWrite: () => true,
    amend: vi.fn(),
    markError: vi.fn(),
    history: vi.fn(),
    highlight: null,
    ...extra,
  };
}

function showCard(v: RecordView, ctx: RecordCardContextValue | null = context()) {
  installBridge({ code_catalog: () => FULL_CATALOG });
  const card = <RecordCard view={v} />;
  return renderScreen(
    <CodeCatalogProvider>
      {ctx ? <RecordCardContext.Provider value={ctx}>{card}</RecordCardContext.Provider> : card}
    </CodeCatalogProvider>,
  );
}

describe('RecordCard', () => {
  it('strikes a record entered in error and offers only its history', async () => {
    const v = view(allergy('Penicillin', 'high'), { status: 'enteredInError', live: false });
    showCard(v);
    await flush();
    const article = screen.getByRole('article', { name: 'Penicillin' });
    expect(article.querySelector('.record-title s')?.textContent).toBe('Penicillin');
    expect(within(article).getByText('Entered in error').className).toContain('badge-danger');
    expect(within(article).queryByText('High criticality')).toBeNull();
    expect(
      within(article)
        .getAllByRole('button')
        .map((b) => b.getAttribute('aria-label')),
    ).toEqual(['History: Penicillin']);
  });

  it('keeps amend and mark on an amended live record and shows its versions', async () => {
    const ctx = context();
    const v = view(medication('Warfarin', { critical: true }), { status: 'amended', versionCount: 3 });
    showCard(v, ctx);
    await flush();
    expect(screen.getByText('Amended').className).toContain('badge-accent');
    expect(screen.getByText('High-alert')).toBeTruthy();
    expect(screen.getByText('3 versions')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Amend: Warfarin 5 mg' }));
    fireEvent.click(screen.getByRole('button', { name: 'Mark entered in error: Warfarin 5 mg' }));
    expect(ctx.amend).toHaveBeenCalledWith(v);
    expect(ctx.markError).toHaveBeenCalledWith(v);
  });

  it('hides amend and mark for a kind the session cannot write, and outside a chart shows no actions', async () => {
    const v = view(observation('8480-6', 160, '2026-03-01T08:00:00Z'), { signatureValid: false });
    showCard(v, context({ canWrite: () => false }));
    await flush();
    expect(screen.getAllByRole('button')).toHaveLength(1);
    expect(screen.getByText('Above reference')).toBeTruthy();
    expect(screen.getByText('Not verified!')).toBeTruthy();
    expect(document.querySelector('p.field-error')?.textContent).toMatch(/^The signature or the audit log/);
    cleanup();
    showCard(v, null);
    await flush();
    expect(screen.queryAllByRole('button')).toHaveLength(0);
  });

  it('scrolls to the centre and takes focus each time the highlight is raised', async () => {
    const v = view(condition('I10'));
    const scroll = vi.fn();
    Element.prototype.scrollIntoView = scroll;
    const utils = showCard(v, context({ highlight: { recordId: v.recordId, seq: 1 } }));
    await flush();
    expect(scroll).toHaveBeenCalledWith({ block: 'center' });
    expect(document.activeElement?.id).toBe(`record-${v.recordId}`);
    expect(document.activeElement?.className).toContain('highlight');
    utils.rerender(
      <CodeCatalogProvider>
        <RecordCardContext.Provider value={context({ highlight: { recordId: v.recordId, seq: 2 } })}>
          <RecordCard view={v} />
        </RecordCardContext.Provider>
      </CodeCatalogProvider>,
    );
    expect(scroll).toHaveBeenCalledTimes(2);
  });

  it('a list card without records says nothing is recorded', () => {
    installBridge({ code_catalog: () => FULL_CATALOG });
    renderScreen(<RecordListCard title="Problems" icon="stethoscope" views={[]} />);
    expect(screen.getByRole('region', { name: 'Problems' }).textContent).toContain('Nothing recorded yet.');
  });
});

describe('EnteredInErrorDialog', () => {
  function showDialog(answer: () => unknown) {
    const bridge = installBridge({ code_catalog: () => FULL_CATALOG, mark_entered_in_error: answer });
    const onDone = vi.fn();
    const v = view(condition('I10'));
    const utils = renderScreen(
      <CodeCatalogProvider>
        <EnteredInErrorDialog view={v} onDone={onDone} onClose={vi.fn()} />
      </CodeCatalogProvider>,
    );
    const reason = screen.getByLabelText('Reason') as HTMLTextAreaElement;
    const submit = () => fireEvent.click(screen.getByRole('button', { name: 'Mark entered in error' }));
    return { ...utils, bridge, onDone, v, reason, submit };
  }

  it.each(['Typo', '     x'])('refuses the reason %j as too short and calls nothing', async (text) => {
    const { bridge, reason, submit } = showDialog(() => null);
    fireEvent.change(reason, { target: { value: text } });
    submit();
    await flush();
    expect(screen.getByText('At least 5 characters.')).toBeTruthy();
    expect(bridge.count('mark_entered_in_error')).toBe(0);
  });

  it('sends the trimmed reason and hands back the marked view', async () => {
    const marked = view(condition('I10'), { status: 'enteredInError', live: false });
    const { bridge, reason, submit, onDone, v } = showDialog(() => marked);
    fireEvent.change(reason, { target: { value: '  wrong patient  ' } });
    submit();
    await flush();
    expect(bridge.calls.find((c) => c.command === 'mark_entered_in_error')?.args).toEqual({
      recordId: v.recordId,
      reason: 'wrong patient',
    });
    expect(onDone).toHaveBeenCalledWith(marked);
    expect(screen.getByText('Record marked entered in error.')).toBeTruthy();
  });

  it('puts a refused reason under the field and other errors above it', async () => {
    let answer: unknown = commandError('invalid', { field: 'reason', reason: 'was entered in error' });
    const { reason, submit } = showDialog(() => {
      throw answer;
    });
    fireEvent.change(reason, { target: { value: 'wrong patient' } });
    submit();
    await flush();
    expect(document.querySelector('.field-error')?.textContent).toBe(
      "The record was entered in error and can't be changed.",
    );
    answer = commandError('storage');
    submit();
    await flush();
    expect(screen.getByRole('alert').textContent).toMatch(/\(code: storage\)$/);
  });
});
