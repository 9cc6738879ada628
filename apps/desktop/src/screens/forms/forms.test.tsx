import { cleanup, fireEvent, screen, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { ClinicalRecord, RecordView } from '../../api/types';
import { toLocalDateTimeInput } from '../../i18n';
import { commandError, installBridge, removeBridge } from '../../test/bridge';
import { encounter, FULL_CATALOG, NURSE, observation, view, WRITER } from '../../test/chart';
import { flush, renderScreen } from '../../test/render';
import { CodeCatalogProvider } from '../../shared/CodeCatalog';
import { checkDate, checkDateTime, todayDate } from './formTime';
import { RecordFormHost, type RecordFormKind, type RecordFormRequest } from './RecordFormHost';

// Whole screens render slowly on a busy two-core machine; the first render of a file most of all.
vi.setConfig({ testTimeout: 30_000 });

const ORIGINAL_TZ = process.env.TZ;

beforeEach(() => {
  vi.useFakeTimers({ toFake: ['Date'] });
  vi.setSystemTime(new Date('2026-03-10T12:00:00Z'));
});

afterEach(() => {
  cleanup();
  removeBridge();
  vi.useRealTimers();
  process.env.TZ = ORIGINAL_TZ;
});

type Answer = (args: Record<string, unknown>) => unknown;

function show(request: RecordFormRequest, answers: { add?: Answer; amend?: Answer } = {}, session = WRITER) {
  let n = 0;
  const saved = (record: ClinicalRecord): RecordView => view(record, { recordId: `saved-${++n}` });
  const bridge = installBridge({
    code_catalog: () => FULL_CATALOG,
    add_record: answers.add ?? ((args) => saved(args.record as ClinicalRecord)),
    amend_record: answers.amend ?? ((args) => saved(args.record as ClinicalRecord)),
  });
  const onSaved = vi.fn();
  const onClose = vi.fn();
  const utils = renderScreen(
    <CodeCatalogProvider>
      <RecordFormHost patientId="p-1" department="surgery" request={request} onSaved={onSaved} onClose={onClose} />
    </CodeCatalogProvider>,
    { session },
  );
  const sent = (command = 'add_record') => bridge.calls.filter((c) => c.command === command).map((c) => c.args);
  return { ...utils, bridge, onSaved, onClose, sent };
}

const add = (form: RecordFormKind): RecordFormRequest => ({ mode: 'add', form, now: new Date() });
const type = (label: string | RegExp, value: string) =>
  fireEvent.change(screen.getByLabelText(label), { target: { value } });
const save = async () => {
  fireEvent.click(screen.getByRole('button', { name: 'Save' }));
  await flush();
};
const errorOf = (label: string | RegExp) => {
  const control = screen.getByLabelText(label);
  const id = control
    .getAttribute('aria-describedby')
    ?.split(' ')
    .find((part) => part.endsWith('-error'));
  return id ? document.getElementById(id)?.textContent : undefined;
};

describe('time rules', () => {
  it('judges dates against the local date and times against the clock plus five minutes', () => {
    process.env.TZ = 'UTC';
    const now = new Date('2026-03-10T23:30:00Z');
    expect(todayDate(now)).toBe('2026-03-10');
    expect(checkDate('2026-03-11', false, now)).toBe('reason.inFuture');
    expect(checkDate('2026-03-10', true, now)).toBeNull();
    expect(checkDate('', true, now)).toBe('reason.required');
    expect(checkDate('2026-02-30', false, now)).toBe('reason.invalid');
    const ms = Date.parse('2026-03-10T12:00:00Z');
    expect(checkDateTime('garbage', { required: true }, ms).error).toBe('reason.required');
    expect(checkDateTime('', { required: false }, ms)).toEqual({ iso: null, error: null });
    expect(checkDateTime('2026-03-10T10:00:30', { required: false }, ms).error).toBe('reason.invalid');
  });

  // East of UTC just after local midnight (00:30 in Kyiv, UTC+2) the local date
  // is a day ahead of the UTC date; west of UTC in the evening it is a day
  // behind. The form offers and allows the local date in both.
  it.each([
    ['Europe/Kyiv', '2026-03-10T22:30:00Z', '2026-03-11'],
    ['America/New_York', '2026-03-11T02:30:00Z', '2026-03-10'],
  ])('in %s at %s a medication starts on %s by default and that date is accepted', async (zone, instant, date) => {
    process.env.TZ = zone;
    vi.setSystemTime(new Date(instant));
    const { sent } = show(add('medication'));
    await flush();
    const start = screen.getByLabelText('Start') as HTMLInputElement;
    expect(start.value).toBe(date);
    expect(start.max).toBe(date);
    type('Name (INN)', 'Ramipril');
    type('Dose', '5 mg');
    type('Frequency', 'daily');
    await save();
    expect(sent()).toHaveLength(1);
    expect((sent()[0]!.record as { start: string }).start).toBe(date);
  });

  it("in Europe/Kyiv at 00:30 takes today's local date for a condition onset and refuses tomorrow's", async () => {
    process.env.TZ = 'Europe/Kyiv';
    vi.setSystemTime(new Date('2026-03-10T22:30:00Z'));
    expect(todayDate(new Date())).toBe('2026-03-11');
    const { sent } = show(add('condition'));
    await flush();
    expect((screen.getByLabelText('Onset date (optional)') as HTMLInputElement).max).toBe('2026-03-11');
    fireEvent.click(screen.getByRole('option', { name: /I10/ }));
    type('Onset date (optional)', '2026-03-12');
    await save();
    expect(errorOf('Onset date (optional)')).toBe("Can't be in the future.");
    expect(sent()).toHaveLength(0);
    type('Onset date (optional)', '2026-03-11');
    await save();
    expect(sent()).toHaveLength(1);
    expect((sent()[0]!.record as { onset: string }).onset).toBe('2026-03-11');
  });
});

describe('single-record forms', () => {
  it('a condition needs a diagnosis, is sent with null severity and closes with a toast', async () => {
    const { sent, onSaved, onClose } = show(add('condition'));
    await flush();
    await save();
    expect(errorOf(/ICD-10 diagnosis/)).toBe('Pick a diagnosis from the list.');
    type(/ICD-10 diagnosis/, 'ASTH');
    expect(within(screen.getByRole('listbox')).getAllByRole('option')).toHaveLength(1);
    fireEvent.click(screen.getByRole('option', { name: 'J45.9 Asthma, unspecified' }));
    expect(screen.getByText('Selected: J45.9 — Asthma, unspecified')).toBeTruthy();
    await save();
    expect(sent()[0]).toEqual({
      patientId: 'p-1',
      record: {
        kind: 'condition',
        code: { system: 'icd10', code: 'J45.9', display: 'Астма, неуточнена', displayEn: 'Asthma, unspecified' },
        clinicalStatus: 'active',
        onset: null,
        severity: null,
        note: null,
      },
    });
    expect(onSaved).toHaveBeenCalledTimes(1);
    expect(onClose).toHaveBeenCalled();
    expect(screen.getByText('Record saved.')).toBeTruthy();
  });

  it('the ICD picker lists no matches for an unknown query', async () => {
    show(add('condition'));
    await flush();
    type(/ICD-10 diagnosis/, 'zzz');
    expect(screen.getByRole('listbox', { name: 'ICD-10 diagnoses' }).textContent).toBe('No matches.');
    expect(screen.getByText('No matches.').className).toBe('empty');
  });

  it('an allergy is always sent with a severity', async () => {
    const { sent } = show(add('allergy'));
    await flush();
    type('Substance', '  Penicillin ');
    await save();
    expect(sent()[0]!.record).toEqual({
      kind: 'allergy',
      substance: 'Penicillin',
      category: 'medication',
      reaction: null,
      severity: 'moderate',
      criticality: 'low',
    });
  });

  it('a medication ending before its start is refused under End', async () => {
    const { sent } = show(add('medication'));
    await flush();
    type('Name (INN)', 'Ramipril');
    type('Dose', '5 mg');
    type('Frequency', 'daily');
    type('End (optional)', '2026-03-09');
    await save();
    expect(errorOf('End (optional)')).toBe("Can't be before the start.");
    expect(sent()).toHaveLength(0);
  });

  it('empty date fields are marked empty, filled ones are not', async () => {
    show(add('medication'));
    await flush();
    const start = screen.getByLabelText('Start') as HTMLInputElement;
    const end = screen.getByLabelText('End (optional)') as HTMLInputElement;
    expect(start.value).not.toBe('');
    expect(start.hasAttribute('data-empty')).toBe(false);
    expect(end.hasAttribute('data-empty')).toBe(true);
    type('End (optional)', '2026-03-09');
    expect(end.hasAttribute('data-empty')).toBe(false);
    type('End (optional)', '');
    expect(end.hasAttribute('data-empty')).toBe(true);
    // A text field never is.
    expect((screen.getByLabelText('Dose') as HTMLInputElement).hasAttribute('data-empty')).toBe(false);
  });

  // A single-line input drops line breaks itself; a tab is the control character it keeps.
  it('a note keeps its line breaks; a title with a control character is refused; a nurse writes a nursing note', async () => {
    const { sent } = show(add('note'), {}, NURSE);
    await flush();
    expect((screen.getByLabelText('Note type') as HTMLSelectElement).value).toBe('nursing');
    type('Title', 'Night\tshift');
    type('Text', 'Line one\nLine two');
    await save();
    expect(errorOf('Title')).toBe('Contains control characters.');
    expect(sent()).toHaveLength(0);
    type('Title', 'Night shift');
    await save();
    expect(sent()[0]!.record).toEqual({
      kind: 'note',
      noteType: 'nursing',
      title: 'Night shift',
      text: 'Line one\nLine two',
    });
  });

  it('an encounter start 4 minutes ahead passes and 6 minutes ahead is refused; an empty end is null', async () => {
    const { sent } = show(add('encounter'));
    await flush();
    expect((screen.getByLabelText('Department') as HTMLSelectElement).value).toBe('surgery');
    type('Reason for the visit', 'Fall');
    type('Start', toLocalDateTimeInput(new Date(Date.now() + 6 * 60_000)));
    await save();
    expect(errorOf('Start')).toBe("Can't be in the future.");
    type('Start', toLocalDateTimeInput(new Date(Date.now() + 4 * 60_000)));
    await save();
    expect(sent()).toHaveLength(1);
    expect(sent()[0]!.record).toMatchObject({ kind: 'encounter', class: 'inpatient', end: null, reason: 'Fall' });
    expect((sent()[0]!.record as { start: string }).start).toBe('2026-03-10T12:04:00.000Z');
  });

  it('an encounter end carrying seconds is an invalid value', async () => {
    const { sent } = show(add('encounter'));
    await flush();
    type('Reason for the visit', 'Fall');
    const end = screen.getByLabelText('End (optional)') as HTMLInputElement;
    fireEvent.change(end, { target: { value: '2026-03-10T11:00:30' } });
    await save();
    if (end.value !== '') expect(errorOf('End (optional)')).toBe('Invalid value.');
    else expect(sent()[0]!.record).toMatchObject({ end: null });
  });

  it('amending shows the record title, requires a reason and puts a refused reason under it', async () => {
    const old = view(encounter('2026-03-09T08:00:00Z'));
    const { sent } = show(
      { mode: 'amend', view: old, now: new Date() },
      {
        amend: () => {
          throw commandError('invalid', { field: 'reason', reason: 'too short' });
        },
      },
    );
    await flush();
    expect(screen.getByRole('heading', { name: 'Amend: Chest pain' })).toBeTruthy();
    expect((screen.getByLabelText('Start') as HTMLInputElement).value).toBe(
      toLocalDateTimeInput(new Date('2026-03-09T08:00:00Z')),
    );
    await save();
    expect(errorOf('Reason for the amendment')).toBe('At least 5 characters.');
    type('Reason for the amendment', 'wrong department');
    await save();
    expect(sent('amend_record')[0]).toMatchObject({ recordId: old.recordId, reason: 'wrong department' });
    expect(errorOf('Reason for the amendment')).toBeTruthy();
    expect(errorOf('Reason for the visit')).toBeUndefined();
  });

  it('a back-end refusal of a record entered in error is the general message; nothing is passed to the chart', async () => {
    const old = view(encounter('2026-03-09T08:00:00Z'));
    const { onSaved, onClose } = show(
      { mode: 'amend', view: old, now: new Date() },
      {
        amend: () => {
          throw commandError('invalid', { field: 'record', reason: 'was entered in error' });
        },
      },
    );
    await flush();
    type('Reason for the amendment', 'wrong department');
    await save();
    expect(screen.getByRole('alert').textContent).toBe(
      "The record was entered in error and can't be changed. (record)",
    );
    expect(onSaved).not.toHaveBeenCalled();
    expect(onClose).not.toHaveBeenCalled();
  });

  it('triage sends its time in UTC and other failures show with their code', async () => {
    const { sent } = show(add('triage'), {
      add: () => {
        throw commandError('forbidden');
      },
    });
    await flush();
    type('Chief complaint', 'Chest pain');
    await save();
    expect(sent()[0]!.record).toMatchObject({
      kind: 'triage',
      category: 'delayed',
      mechanism: null,
      assessedAt: '2026-03-10T12:00:00.000Z',
    });
    expect(screen.getByRole('alert').textContent).toMatch(/\(code: forbidden\)$/);
  });
});

describe('field errors', () => {
  it('a picked diagnosis takes the "pick one" error away at once', async () => {
    show(add('condition'));
    await flush();
    await save();
    expect(errorOf(/ICD-10 diagnosis/)).toBe('Pick a diagnosis from the list.');
    type(/ICD-10 diagnosis/, 'ASTH');
    fireEvent.click(screen.getByRole('option', { name: 'J45.9 Asthma, unspecified' }));
    expect(screen.getByText('Selected: J45.9 — Asthma, unspecified')).toBeTruthy();
    expect(errorOf(/ICD-10 diagnosis/)).toBeUndefined();
    expect(document.querySelector('.field-error')).toBeNull();
  });

  it('an edited field loses its error, the others keep theirs, and the next check shows it again', async () => {
    const { sent } = show(add('allergy'));
    await flush();
    type('Reaction (optional)', 'rash\tand itch');
    await save();
    expect(errorOf('Substance')).toBe('Required.');
    expect(errorOf('Reaction (optional)')).toBe('Contains control characters.');
    type('Substance', ' ');
    expect(errorOf('Substance')).toBeUndefined();
    expect(errorOf('Reaction (optional)')).toBe('Contains control characters.');
    await save();
    expect(errorOf('Substance')).toBe('Required.');
    type('Reaction (optional)', 'rash');
    expect(errorOf('Reaction (optional)')).toBeUndefined();
    expect(errorOf('Substance')).toBe('Required.');
    expect(sent()).toHaveLength(0);
  });

  it('a back-end refusal under a field goes when that field is edited; a measurement error when its value is', async () => {
    show(add('medication'), {
      add: () => {
        throw commandError('invalid', { field: 'dose', reason: 'too long' });
      },
    });
    await flush();
    type('Name (INN)', 'Ramipril');
    type('Dose', '5 mg');
    type('Frequency', 'daily');
    await save();
    expect(errorOf('Dose')).toBe('Too long.');
    type('Frequency', 'twice daily');
    expect(errorOf('Dose')).toBe('Too long.');
    type('Dose', '5mg');
    expect(errorOf('Dose')).toBeUndefined();
    cleanup();
    show(add('vitals'));
    await flush();
    type('Systolic', '120');
    type('Body temperature, °C', '46');
    await save();
    expect(errorOf('Diastolic')).toBe('Enter both blood pressure values.');
    type('Body temperature, °C', '36.6');
    expect(errorOf('Body temperature, °C')).toBeUndefined();
    expect(errorOf('Diastolic')).toBe('Enter both blood pressure values.');
    type('Diastolic', '80');
    expect(errorOf('Diastolic')).toBeUndefined();
  });
});

describe('measurement forms', () => {
  it('systolic and diastolic send two records, systolic first', async () => {
    const { sent, onClose } = show(add('vitals'));
    await flush();
    expect(screen.getByRole('group', { name: 'Blood pressure, mmHg' })).toBeTruthy();
    type('Systolic', '120');
    type('Diastolic', '80');
    await save();
    expect(
      sent().map((a) => [(a.record as { code: { code: string } }).code.code, (a.record as { value: number }).value]),
    ).toEqual([
      ['8480-6', 120],
      ['8462-4', 80],
    ]);
    expect(screen.getByText('2 measurements saved.')).toBeTruthy();
    expect(onClose).toHaveBeenCalled();
  });

  it('checks pairs, numbers and plausible ranges before sending anything', async () => {
    const { sent } = show(add('vitals'));
    await flush();
    await save();
    expect(screen.getByRole('alert').textContent).toBe('Enter at least one measurement.');
    type('Systolic', '120');
    type('Body temperature, °C', '46');
    type('Heart rate, /min', '7O');
    type('Body weight, kg', '0.2');
    await save();
    expect(errorOf('Diastolic')).toBe('Enter both blood pressure values.');
    expect(errorOf('Body temperature, °C')).toBe('Allowed from 25 to 45.');
    expect(errorOf('Heart rate, /min')).toBe('Enter a number.');
    expect(errorOf('Body weight, kg')).toBe('Allowed from 0.3 to 400.');
    expect(sent()).toHaveLength(0);
  });

  it('reads a decimal comma and shows Ukrainian range numbers with a comma', async () => {
    const { sent } = show(add('vitals'));
    await flush();
    type('Body temperature, °C', '36,6');
    type('Body weight, kg', '0.3');
    await save();
    expect(sent().map((a) => (a.record as { value: number }).value)).toEqual([36.6, 0.3]);
    cleanup();
    removeBridge();
    installBridge({ code_catalog: () => FULL_CATALOG });
    renderScreen(
      <CodeCatalogProvider>
        <RecordFormHost
          patientId="p-1"
          department="surgery"
          request={add('vitals')}
          onSaved={vi.fn()}
          onClose={vi.fn()}
        />
      </CodeCatalogProvider>,
      { language: 'uk', session: WRITER },
    );
    await flush();
    type('Маса тіла, кг', '0,1');
    fireEvent.click(screen.getByRole('button', { name: 'Зберегти' }));
    await flush();
    expect(errorOf('Маса тіла, кг')).toBe('Допустимо від 0,3 до 400.');
  });

  it('when the third of five fails, the two saved are emptied and passed on, the rest keep their values', async () => {
    let calls = 0;
    const { sent, onSaved, onClose } = show(add('vitals'), {
      add: (args) => {
        calls += 1;
        if (calls === 3) throw commandError('invalid', { field: 'value', reason: 'outside the plausible range' });
        return view(args.record as ClinicalRecord);
      },
    });
    await flush();
    type('Systolic', '120');
    type('Diastolic', '80');
    type('Heart rate, /min', '72');
    type('Respiratory rate, /min', '16');
    type('Body temperature, °C', '36.6');
    await save();
    expect(sent()).toHaveLength(3);
    expect(onSaved).toHaveBeenCalledTimes(1);
    expect(onSaved.mock.calls[0]![0]).toHaveLength(2);
    expect(onClose).not.toHaveBeenCalled();
    expect((screen.getByLabelText('Systolic') as HTMLInputElement).value).toBe('');
    expect((screen.getByLabelText('Diastolic') as HTMLInputElement).value).toBe('');
    expect((screen.getByLabelText('Heart rate, /min') as HTMLInputElement).value).toBe('72');
    expect(errorOf('Heart rate, /min')).toBe('Value outside the plausible range.');
    expect((screen.getByLabelText('Respiratory rate, /min') as HTMLInputElement).value).toBe('16');
    expect((screen.getByLabelText('Body temperature, °C') as HTMLInputElement).value).toBe('36.6');
    expect(screen.getByRole('alert').textContent).toBe(
      'Some measurements were saved; fix the error and submit again for the rest.',
    );
  });

  it('the lab select lists laboratory tests; the INR has no unit label', async () => {
    const { sent } = show(add('lab'));
    await flush();
    const select = screen.getByLabelText('Test') as HTMLSelectElement;
    expect([...select.options].map((o) => o.textContent)).toEqual(['Select…', 'Hemoglobin (g/L)', 'INR (—)']);
    await save();
    expect(errorOf('Test')).toBe('Required.');
    fireEvent.change(select, { target: { value: '6301-6' } });
    expect(screen.getByLabelText('Value')).toBeTruthy();
    type('Value', '2,4');
    await save();
    expect(sent()[0]!.record).toMatchObject({
      kind: 'observation',
      code: { code: '6301-6' },
      category: 'laboratory',
      value: 2.4,
      unit: '{INR}',
    });
  });

  it('amending a heart rate opens the observation form with its value and time and no test select', async () => {
    const old = view(observation('8867-4', 72, '2026-03-09T08:15:00Z'));
    const { sent } = show({ mode: 'amend', view: old, now: new Date() });
    await flush();
    expect(screen.queryByLabelText('Test')).toBeNull();
    expect(document.querySelector('p.record-title')?.textContent).toBe('Heart rate');
    expect((screen.getByLabelText('Value, /min') as HTMLInputElement).value).toBe('72');
    expect((screen.getByLabelText('Measured at') as HTMLInputElement).value).toBe(
      toLocalDateTimeInput(new Date('2026-03-09T08:15:00Z')),
    );
    type('Value, /min', '76');
    type('Reason for the amendment', 'misread monitor');
    await save();
    expect(sent('amend_record')[0]).toMatchObject({
      recordId: old.recordId,
      record: { value: 76 },
      reason: 'misread monitor',
    });
  });
});
