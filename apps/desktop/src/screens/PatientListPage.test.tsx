import { act, cleanup, fireEvent, screen, within } from '@testing-library/react';
import { useState } from 'react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { PatientListItem, PatientQuery, SessionInfo } from '../api/types';
import { ClinicalFlagList } from '../components/ClinicalFlagList';
import { getTranslator } from '../i18n';
import { commandError, deferred, installBridge, removeBridge, type Deferred } from '../test/bridge';
import { SESSION } from '../test/fixtures';
import { NO_FLAGS, page, patient } from '../test/patients';
import { flush, renderScreen } from '../test/render';
import {
  changedText,
  HOVER_SELECT_MS,
  INITIAL_PATIENT_FILTERS,
  PATIENT_SEARCH_DELAY_MS,
  PatientListPage,
  queryKey,
  type PatientListFilters,
} from './PatientListPage';

beforeEach(() => {
  vi.useFakeTimers();
});

afterEach(() => {
  cleanup();
  vi.useRealTimers();
  removeBridge();
});

const ADMIN: SessionInfo = {
  ...SESSION,
  user: { ...SESSION.user, role: 'admin', department: null },
  permissions: { ...SESSION.permissions, readClinical: false, writableKinds: [] },
};
const NURSE_WAITING: SessionInfo = {
  ...SESSION,
  user: { ...SESSION.user, role: 'nurse', department: 'surgery' },
  permissions: { ...SESSION.permissions, readClinical: false, writableKinds: [] },
};

/** The page with its filters kept in a parent, as the shell keeps them. */
function Harness({ onOpen, initial }: { onOpen: (...args: unknown[]) => void; initial: PatientListFilters }) {
  const [filters, setFilters] = useState(initial);
  return <PatientListPage filters={filters} onFiltersChange={setFilters} onOpen={onOpen} />;
}

type Answer = (query: PatientQuery) => unknown;

function show(
  answer: Answer,
  options: { session?: SessionInfo; language?: 'en' | 'uk'; filters?: PatientListFilters } = {},
) {
  const bridge = installBridge({ list_patients: (args) => answer(args.query as PatientQuery) });
  const onOpen = vi.fn();
  const utils = renderScreen(<Harness onOpen={onOpen} initial={options.filters ?? INITIAL_PATIENT_FILTERS} />, {
    session: options.session ?? SESSION,
    language: options.language ?? 'en',
  });
  const queries = () =>
    bridge.calls.filter((c) => c.command === 'list_patients').map((c) => c.args.query as PatientQuery);
  return { ...utils, bridge, onOpen, queries };
}

const wait = async (ms: number) => {
  await act(async () => {
    vi.advanceTimersByTime(ms);
  });
  await flush();
};
const settle = () => wait(PATIENT_SEARCH_DELAY_MS);
const search = () => screen.getByRole('searchbox') as HTMLInputElement;
const typeSearch = (text: string) => fireEvent.change(search(), { target: { value: text } });
const rows = () => [...document.querySelectorAll('.patient-table tbody tr')] as HTMLTableRowElement[];
const selectedName = () => document.querySelector('tr.selected .patient-name')?.textContent;
const body = () => document.querySelector('.patient-table tbody') as HTMLElement;

const TEN = Array.from({ length: 10 }, (_, i) => patient(i + 1));

describe('PatientListPage querying', () => {
  it('asks once per pause, with the trimmed text, and not again for blanks around it', async () => {
    const { queries } = show(() => page(TEN));
    await settle();
    expect(queries()).toEqual([{ text: null, department: null, onlyMyDepartment: false, cursor: null, limit: 25 }]);
    typeSearch('Ков');
    await wait(100);
    typeSearch('Кова');
    await wait(PATIENT_SEARCH_DELAY_MS - 1);
    expect(queries()).toHaveLength(1);
    await wait(1);
    expect(queries()).toHaveLength(2);
    expect(queries()[1]!.text).toBe('Кова');
    typeSearch('Кова ');
    await settle();
    typeSearch('   ');
    await settle();
    expect(queries().map((q) => q.text)).toEqual([null, 'Кова', null]);
  });

  it('while a query is pending keeps the old rows, hides the count and footer and shows loading', async () => {
    const answers: Deferred<unknown>[] = [];
    show(() => {
      const next = deferred();
      answers.push(next);
      return next.promise;
    });
    expect(document.querySelector('.patients-list [role="status"]')!.textContent).toBe('Loading…');
    await settle();
    await act(async () => answers[0]!.resolve(page(TEN, 40, 'c1')));
    expect(document.querySelector('.list-count')!.textContent).toBe('40 patients');
    expect(document.querySelector('.patients-list')!.getAttribute('aria-busy')).toBe('false');
    typeSearch('Pat');
    expect(document.querySelector('.list-count')).toBeNull();
    expect(document.querySelector('.list-foot')).toBeNull();
    expect(document.querySelector('.patients-list')!.getAttribute('aria-busy')).toBe('true');
    expect(rows()).toHaveLength(10);
    expect(screen.getByRole('complementary', { name: 'At a glance' })).toBeTruthy();
    // An older answer arriving late is dropped; the newest one wins.
    await settle();
    typeSearch('Pati');
    await settle();
    await act(async () => answers[2]!.resolve(page([patient(7)])));
    await act(async () => answers[1]!.resolve(page(TEN)));
    expect(rows()).toHaveLength(1);
    expect(document.querySelector('.list-count')!.textContent).toBe('1 patient');
  });

  it('shows a failure with its code, without the empty text, and a locked answer ends the session', async () => {
    const { context } = show(() => {
      throw commandError('storage');
    });
    await settle();
    expect(screen.getByRole('alert').textContent).toBe('Storage error. (code: storage)');
    expect(screen.queryByText('No patients found.')).toBeNull();
    cleanup();
    const second = show(() => {
      throw commandError('locked');
    });
    await settle();
    expect(second.context.sessionLost).toHaveBeenCalledTimes(1);
    expect(context.sessionLost).not.toHaveBeenCalled();
  });

  it('says so when nothing matches, with the search badge and its clear button', async () => {
    const { queries } = show(() => page([]), { filters: { text: ' Zz ', department: null, onlyMine: false } });
    await settle();
    expect(screen.getByText('No patients found.').className).toBe('empty');
    expect(document.querySelector('.badge-accent')!.textContent).toBe('Search: “Zz”');
    fireEvent.click(screen.getByRole('button', { name: 'Clear search' }));
    expect(search().value).toBe('');
    await settle();
    expect(queries().map((q) => q.text)).toEqual(['Zz', null]);
  });
});

describe('PatientListPage filters', () => {
  it('the own-department button clears the department and hides the select; all departments brings it back empty', async () => {
    const { queries } = show(() => page(TEN));
    await settle();
    const scope = screen.getByRole('group', { name: 'Show departments' });
    const [mine, all] = within(scope).getAllByRole('button');
    expect(mine!.textContent).toBe('My department (Emergency department)');
    expect(all!.getAttribute('aria-pressed')).toBe('true');
    const select = screen.getByLabelText('Department') as HTMLSelectElement;
    expect([...select.options].map((o) => o.textContent)).toEqual([
      'All departments',
      'Emergency department',
      'Internal medicine',
      'Surgery',
      'Trauma',
      'Neurology',
      'Pediatrics',
    ]);
    fireEvent.change(select, { target: { value: 'surgery' } });
    await settle();
    fireEvent.click(mine!);
    expect(mine!.getAttribute('aria-pressed')).toBe('true');
    expect(screen.queryByLabelText('Department')).toBeNull();
    await settle();
    fireEvent.click(all!);
    expect((screen.getByLabelText('Department') as HTMLSelectElement).value).toBe('');
    await settle();
    expect(queries().map((q) => [q.department, q.onlyMyDepartment])).toEqual([
      [null, false],
      ['surgery', false],
      [null, true],
      [null, false],
    ]);
  });

  it('a member without a department sees only the select', async () => {
    show(() => page(TEN), { session: ADMIN });
    await settle();
    expect(screen.queryByRole('group', { name: 'Show departments' })).toBeNull();
    expect(screen.getByLabelText('Department')).toBeTruthy();
  });

  it('the query key ignores blanks around the text only', () => {
    const base = { text: 'ab', department: null, onlyMine: false } as const;
    expect(queryKey({ ...base, text: '  ab ' })).toBe(queryKey(base));
    expect(queryKey({ ...base, text: 'a b' })).not.toBe(queryKey(base));
    expect(queryKey({ ...base, onlyMine: true })).not.toBe(queryKey(base));
  });
});

describe('PatientListPage show more', () => {
  it('appends the next page, then shows no button on the last page', async () => {
    const first = Array.from({ length: 25 }, (_, i) => patient(i + 1));
    const { queries } = show((q) =>
      q.cursor === 'c1' ? page([patient(26), patient(27)], 27, null) : page(first, 27, 'c1'),
    );
    await settle();
    expect(document.querySelector('.list-foot')!.textContent).toContain('Showing 25 of 27');
    fireEvent.click(screen.getByRole('button', { name: 'Show more' }));
    await flush();
    expect(rows()).toHaveLength(27);
    expect(document.querySelector('.list-foot')!.textContent).toBe('Showing 27 of 27');
    expect(screen.queryByRole('button', { name: 'Show more' })).toBeNull();
    expect(queries()[1]).toEqual({ text: null, department: null, onlyMyDepartment: false, cursor: 'c1', limit: 25 });
  });

  it('reads Loading… while it loads; a failure keeps the rows and shows the error; locked ends the session', async () => {
    const more = deferred();
    let fail: string | null = null;
    const { context } = show((q) => {
      if (q.cursor === null) return page(TEN, 30, 'c1');
      if (fail) throw commandError(fail);
      return more.promise;
    });
    await settle();
    fireEvent.click(screen.getByRole('button', { name: 'Show more' }));
    const button = document.querySelector('.list-foot button') as HTMLButtonElement;
    expect(button.textContent).toBe('Loading…');
    expect(button.disabled).toBe(true);
    await act(async () => more.reject(commandError('storage')));
    expect(rows()).toHaveLength(10);
    expect(screen.getByRole('alert').textContent).toBe('Storage error. (code: storage)');
    fail = 'locked';
    fireEvent.click(screen.getByRole('button', { name: 'Show more' }));
    await flush();
    expect(context.sessionLost).toHaveBeenCalledTimes(1);
  });
});

describe('PatientListPage rows and opening', () => {
  const items: PatientListItem[] = [
    patient(1, { fullName: 'Бондаренко Ірина', sex: 'female', age: 31 }),
    patient(2, { fullName: 'Іваненко Петро', sex: 'male', requiresBreakGlass: true, department: 'surgery' }),
    patient(3, { fullName: 'Шевчук Олег', demographicsVerified: false, flags: null, bloodType: null }),
  ];

  it('draws the columns, the badges and the preview of the first row', async () => {
    show(() => page(items));
    await settle();
    expect([...document.querySelectorAll('.patient-table th')].map((th) => th.textContent)).toEqual([
      'Department',
      'Patient',
      'Age',
      'Born',
      'Clinical flags',
      'Changed',
    ]);
    expect([...document.querySelectorAll('.patient-table col')].map((c) => c.className)).toEqual([
      'col-department',
      '',
      'col-age',
      'col-born',
      'col-flags',
      'col-changed',
    ]);
    const [first, second, third] = rows();
    expect(first!.className).toBe('selected');
    expect([...first!.cells].map((c) => c.textContent)).toEqual([
      'Emergency department',
      'Бондаренко Ірина ',
      '31 · F',
      '09/04/1980',
      '',
      '',
    ]);
    expect(
      within(second!).getByTitle('Opening this chart needs break-glass access with a justification.').textContent,
    ).toBe('Other department');
    expect(within(third!).getByTitle(/^The demographics don't match/).textContent).toBe('Details unverified');
    expect(screen.getByRole('button', { name: 'Open chart: Шевчук Олег' })).toBeTruthy();
    const preview = screen.getByRole('complementary', { name: 'At a glance' });
    expect(preview.querySelector('h2')!.textContent).toBe('Бондаренко Ірина');
    expect(preview.querySelector('.preview-facts')!.innerHTML).toBe(
      '31 years · Female · 09/04/1980<br>Emergency department · Blood type: A Rh+',
    );
    expect(preview.querySelector('.preview-marks')!.textContent).toBe('No clinical flags');
    expect(document.querySelector('.key-hints')!.textContent).toBe('↑ ↓ choose · ↵ open · Ctrl K search everywhere');
  });

  it('moves with the arrows within the list, opens with Enter and through break-glass', async () => {
    const { onOpen } = show(() => page(items));
    await settle();
    const names = [...document.querySelectorAll<HTMLButtonElement>('.patient-table .patient-name')];
    act(() => names[0]!.focus());
    fireEvent.keyDown(body(), { key: 'ArrowUp' });
    expect(selectedName()).toBe('Бондаренко Ірина');
    fireEvent.keyDown(body(), { key: 'ArrowDown' });
    fireEvent.keyDown(body(), { key: 'ArrowDown' });
    fireEvent.keyDown(body(), { key: 'ArrowDown' });
    expect(selectedName()).toBe('Шевчук Олег');
    expect(document.activeElement).toBe(names[2]);
    const flags = screen.getByRole('complementary', { name: 'At a glance' });
    expect(flags.querySelector('.preview-marks')!.textContent).toBe(
      'Clinical flags are hidden until the chart is opened.',
    );
    expect(flags.querySelector('.preview-facts')!.textContent).toContain('Blood type not determined');
    fireEvent.keyDown(body(), { key: 'Enter' });
    expect(onOpen).toHaveBeenLastCalledWith({ id: items[2]!.id, name: 'Шевчук Олег' }, null);

    // Another department: the justification dialog; cancelling leaves the list as it was.
    fireEvent.click(rows()[1]!);
    const dialog = screen.getByRole('alertdialog');
    expect(within(dialog).getByText('Іваненко Петро')).toBeTruthy();
    fireEvent.click(within(dialog).getByRole('button', { name: 'Cancel' }));
    expect(screen.queryByRole('alertdialog')).toBeNull();
    expect(onOpen).toHaveBeenCalledTimes(1);
    fireEvent.click(rows()[1]!);
    fireEvent.change(screen.getByLabelText(/^Justification/), { target: { value: '  Consultation for surgery  ' } });
    fireEvent.click(screen.getByRole('button', { name: 'Get access' }));
    expect(onOpen).toHaveBeenLastCalledWith(
      { id: items[1]!.id, name: 'Іваненко Петро' },
      { reason: 'emergencyCare', justification: 'Consultation for surgery' },
    );
    expect(screen.queryByRole('alertdialog')).toBeNull();
  });

  it('a resting pointer selects its row, unless focus is in the table', async () => {
    show(() => page(items));
    await settle();
    fireEvent.mouseEnter(rows()[1]!);
    await wait(HOVER_SELECT_MS - 1);
    expect(selectedName()).toBe('Бондаренко Ірина');
    await wait(1);
    expect(selectedName()).toBe('Іваненко Петро');
    fireEvent.mouseEnter(rows()[2]!);
    fireEvent.mouseLeave(rows()[2]!);
    await wait(HOVER_SELECT_MS);
    expect(selectedName()).toBe('Іваненко Петро');
    act(() => document.querySelectorAll<HTMLButtonElement>('.patient-table .patient-name')[0]!.focus());
    expect(selectedName()).toBe('Бондаренко Ірина');
    fireEvent.mouseEnter(rows()[2]!);
    await wait(HOVER_SELECT_MS);
    expect(selectedName()).toBe('Бондаренко Ірина');
  });

  it('without clinical access shows demographics only, with the notice of the role', async () => {
    const { onOpen } = show(() => page(items), { session: ADMIN });
    await settle();
    expect(screen.getByRole('note').textContent).toBe(
      'As an administrator you see demographics only. Clinical records are cryptographically closed to your role.',
    );
    expect(document.querySelectorAll('.patient-table th')).toHaveLength(4);
    expect(document.querySelector('.patient-table button')).toBeNull();
    expect(screen.queryByText('Other department')).toBeNull();
    fireEvent.click(rows()[0]!);
    expect(onOpen).not.toHaveBeenCalled();
    const preview = screen.getByRole('complementary', { name: 'At a glance' });
    expect(preview.querySelector('button, .preview-marks')).toBeNull();
    expect(document.querySelector('.key-hints')).toBeNull();
    cleanup();
    show(() => page(items), { session: NURSE_WAITING });
    await settle();
    expect(screen.getByRole('note').textContent).toMatch(/^You don't have access to clinical records yet/);
  });

  it('speaks Ukrainian', async () => {
    show(() => page(items, 40, 'c'), { language: 'uk' });
    await settle();
    expect(screen.getByRole('heading', { level: 1 }).textContent).toBe('Пацієнти');
    expect(document.querySelector('.list-count')!.textContent).toBe('40 пацієнтів');
    expect(rows()[1]!.cells[2]!.textContent).toBe('45 · Ч');
    expect(document.querySelector('.list-foot')!.textContent).toContain('Показано 3 із 40');
    expect(screen.getByRole('button', { name: 'Показати ще' })).toBeTruthy();
  });
});

describe('ClinicalFlagList and the Changed cell', () => {
  it('orders the badges and leaves conditions and admission out of the compact form', () => {
    const flags = {
      ...NO_FLAGS,
      triage: 'immediate' as const,
      allergyCount: 2,
      highRiskAllergy: true,
      criticalMedicationCount: 1,
      activeConditionCount: 3,
      admitted: true,
    };
    const full = renderScreen(<ClinicalFlagList flags={flags} />);
    expect([...full.container.querySelectorAll('.badge')].map((b) => b.textContent)).toEqual([
      'Immediate (red)',
      '2 allergies — Has a high-criticality allergy',
      '1 high-alert medicine',
      '3 active conditions',
      'Admitted',
    ]);
    expect(full.container.querySelectorAll('.badge')[1]!.className).toBe('badge badge-danger');
    cleanup();
    const compact = renderScreen(<ClinicalFlagList flags={{ ...flags, highRiskAllergy: false }} compact />);
    expect([...compact.container.querySelectorAll('.badge')].map((b) => b.className + ' ' + b.textContent)).toEqual([
      'badge Immediate (red)',
      'badge badge-warning 2 allergies',
      'badge badge-warning 1 high-alert medicine',
    ]);
  });

  it('shows the time for today and day and month otherwise', () => {
    const now = new Date(2026, 2, 9, 18, 0);
    const today = new Date(2026, 2, 9, 7, 5).toISOString();
    const earlier = new Date(2026, 1, 3, 23, 50).toISOString();
    expect(changedText(getTranslator('en'), today, now)).toBe('07:05');
    expect(changedText(getTranslator('en'), earlier, now)).toBe('03/02');
    expect(changedText(getTranslator('uk'), earlier, now)).toBe('03.02');
  });
});
