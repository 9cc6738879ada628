import { act, cleanup, fireEvent, screen, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { Chart, ClinicalRecord, PatientSummary, RecordView, SessionInfo } from '../../api/types';
import { commandError, installBridge, removeBridge } from '../../test/bridge';
import {
  allergy,
  chartOf,
  condition,
  encounter,
  FULL_CATALOG,
  medication,
  note,
  NURSE,
  observation,
  PATIENT_ID,
  triage,
  view,
  WRITER,
} from '../../test/chart';
import { flush, renderScreen } from '../../test/render';
import { CodeCatalogProvider } from '../../shared/CodeCatalog';
import { PageActionsContext, type PaletteAction } from '../paletteActions';
import { ChartPage } from './ChartPage';

// Whole screens render slowly on a busy two-core machine; the first render of a file most of all.
vi.setConfig({ testTimeout: 30_000 });

beforeEach(() => {
  Element.prototype.scrollIntoView = vi.fn();
});

afterEach(() => {
  cleanup();
  removeBridge();
  vi.useRealTimers();
});

const SUMMARY: PatientSummary = { engine: 'rules-1', language: 'en', sections: [], disclaimer: 'Check the chart.' };

type Handler = (args: Record<string, unknown>) => unknown;

function show(
  chart: Chart | Handler,
  options: {
    session?: SessionInfo;
    handlers?: Record<string, Handler>;
    breakGlass?: { reason: 'other'; justification: string };
    /** Renders the page inside the shell's scrolling area, as the program does. */
    inContent?: boolean;
  } = {},
) {
  const bridge = installBridge({
    code_catalog: () => FULL_CATALOG,
    open_chart: typeof chart === 'function' ? chart : () => chart,
    patient_summary: () => SUMMARY,
    ...options.handlers,
  });
  const onBack = vi.fn();
  const onEmergency = vi.fn();
  const page = (
    <ChartPage
      patient={{ id: PATIENT_ID, name: 'Iryna Bondarenko' }}
      breakGlass={options.breakGlass ?? null}
      onBack={onBack}
      onEmergency={onEmergency}
    />
  );
  const utils = renderScreen(
    <CodeCatalogProvider>{options.inContent ? <div className="content">{page}</div> : page}</CodeCatalogProvider>,
    { session: options.session ?? WRITER },
  );
  return { ...utils, bridge, onBack, onEmergency };
}

/** Puts a scripted IntersectionObserver in place; returns the observers made, with what each watches. */
function stubIntersectionObserver() {
  const observers: { callback: IntersectionObserverCallback; targets: Element[] }[] = [];
  class FakeObserver {
    targets: Element[] = [];
    constructor(callback: IntersectionObserverCallback) {
      observers.push({ callback, targets: this.targets });
    }
    observe(element: Element) {
      this.targets.push(element);
    }
    disconnect() {}
  }
  vi.stubGlobal('IntersectionObserver', FakeObserver);
  return observers;
}

/** The newest observer's sections, and a report to it of [section, intersecting, top] entries. */
function scrollSpy(observers: ReturnType<typeof stubIntersectionObserver>) {
  const observer = observers.at(-1)!;
  const section = (id: string) => observer.targets.find((t) => t.id.endsWith(`-section-${id}`))!;
  const report = (changes: [string, boolean, number][]) =>
    act(() => {
      observer.callback(
        changes.map(([id, isIntersecting, top]) => ({
          target: section(id),
          isIntersecting,
          boundingClientRect: { top } as DOMRectReadOnly,
        })) as IntersectionObserverEntry[],
        observer as unknown as IntersectionObserver,
      );
    });
  return { section, report };
}

/** A summary whose one problem item names `problem` as its source. */
const summaryCiting = (problem: { recordId: string }): PatientSummary => ({
  ...SUMMARY,
  sections: [
    {
      kind: 'problems',
      title: 'Problems',
      items: [{ text: 'Hypertension', severity: 'warning', sources: [problem.recordId] }],
    },
  ],
});

const indexEntry = (name: RegExp) =>
  within(screen.getByRole('navigation', { name: 'Chart sections' })).getByRole('link', { name });
const activeEntry = () => document.querySelector('a.ix-n.on')?.firstChild?.textContent;
const press = (init: KeyboardEventInit, target: EventTarget = document.body) => {
  const event = new KeyboardEvent('keydown', { bubbles: true, cancelable: true, ...init });
  act(() => {
    target.dispatchEvent(event);
  });
  return event;
};

describe('ChartPage loading and break-glass', () => {
  it('asks for break-glass, retries with the request, and shows a refused justification under the field', async () => {
    let calls = 0;
    const { bridge, onBack } = show(() => {
      calls += 1;
      if (calls === 1) throw commandError('break_glass_required');
      if (calls === 2) throw commandError('invalid', { field: 'justification', reason: 'too short' });
      return chartOf([], { breakGlassActive: true });
    });
    await flush();
    const dialog = screen.getByRole('alertdialog');
    expect(within(dialog).getByText('Iryna Bondarenko')).toBeTruthy();
    fireEvent.change(within(dialog).getByLabelText('Justification'), {
      target: { value: 'Consultation in the ER now' },
    });
    fireEvent.click(within(dialog).getByRole('button', { name: 'Get access' }));
    await flush();
    expect(bridge.calls.filter((c) => c.command === 'open_chart')[1]!.args).toEqual({
      patientId: PATIENT_ID,
      breakGlass: { reason: 'emergencyCare', justification: 'Consultation in the ER now' },
    });
    expect(screen.getByRole('alertdialog')).toBeTruthy();
    expect(document.querySelector('.field-error')).toBeTruthy();
    fireEvent.click(within(screen.getByRole('alertdialog')).getByRole('button', { name: 'Get access' }));
    await flush();
    expect(screen.getByText('Break-glass access active')).toBeTruthy();
    expect(onBack).not.toHaveBeenCalled();
  });

  it('cancelling the dialog goes back; an unknown patient shows the error with its code', async () => {
    const first = show(() => {
      throw commandError('break_glass_required');
    });
    await flush();
    fireEvent.click(screen.getByRole('button', { name: 'Cancel' }));
    expect(first.onBack).toHaveBeenCalledTimes(1);
    cleanup();
    show(() => {
      throw commandError('not_found');
    });
    await flush();
    expect(screen.getByRole('alert').textContent).toBe('Not found. (code: not_found)');
    expect(screen.getByRole('button', { name: 'Back to patients' })).toBeTruthy();
  });

  it('a request from the list whose justification is refused shows the dialog with the reason under the field', async () => {
    const { bridge } = show(
      () => {
        throw commandError('invalid', { field: 'justification', reason: 'too short' });
      },
      { breakGlass: { reason: 'other', justification: 'short text' } },
    );
    await flush();
    expect(bridge.calls.find((c) => c.command === 'open_chart')!.args.breakGlass).toEqual({
      reason: 'other',
      justification: 'short text',
    });
    const dialog = screen.getByRole('alertdialog');
    expect(dialog.querySelector('.field-error')?.textContent).toBeTruthy();
    expect(within(dialog).queryByRole('alert')).toBeNull();
  });

  it('speaks Ukrainian with its plural forms', async () => {
    installBridge({ code_catalog: () => FULL_CATALOG, open_chart: () => chartOf([]), patient_summary: () => SUMMARY });
    renderScreen(
      <CodeCatalogProvider>
        <ChartPage
          patient={{ id: PATIENT_ID, name: 'Iryna Bondarenko' }}
          breakGlass={null}
          onBack={vi.fn()}
          onEmergency={vi.fn()}
        />
      </CodeCatalogProvider>,
      { session: WRITER, language: 'uk' },
    );
    await flush();
    expect(document.querySelector('dl.facts')!.textContent).toContain('42 роки');
    expect(screen.getByRole('navigation', { name: 'Розділи картки' })).toBeTruthy();
    expect(screen.getByRole('button', { name: 'Екстрена картка' })).toBeTruthy();
  });

  it('a locked answer ends the session view', async () => {
    const { context } = show(() => {
      throw commandError('locked');
    });
    await flush();
    expect(context.sessionLost).toHaveBeenCalled();
  });
});

describe('ChartPage banner, index and sections', () => {
  const struck = view(condition('E11.9'), { status: 'enteredInError', live: false });
  const records: RecordView[] = [
    struck,
    view(condition('I10')),
    view(allergy('Latex')),
    view(allergy('Penicillin', 'high'), { signatureValid: false }),
    view(medication('Warfarin', { critical: true })),
    view(medication('Ramipril')),
    view(triage('2026-03-01T08:00:00Z', 'immediate')),
    view(note('Admission', 'First line\nSecond line')),
  ];

  it('shows the facts, the critical line and counts only live records', async () => {
    show(chartOf(records));
    await flush();
    expect(screen.getByRole('heading', { level: 1 }).textContent).toBe('Iryna Bondarenko');
    const facts = document.querySelector('dl.facts')!;
    expect([...facts.querySelectorAll('dt')].map((dt) => dt.textContent)).toEqual([
      'Age',
      'Sex',
      'Born',
      'Department',
      'Blood group',
      'Internal no.',
    ]);
    expect(facts.textContent).toContain('42 years');
    expect(facts.textContent).toContain('H-0042');
    const crit = screen.getByRole('group', { name: 'Allergies, High-alert medicines' });
    expect([...crit.children].map((c) => c.textContent)).toEqual(['Penicillin', 'Latex', 'Warfarin']);
    expect(within(crit).getByRole('img', { name: 'Not verified!' })).toBeTruthy();
    expect(indexEntry(/^Problems/).querySelector('.ix-count')!.textContent).toBe('1');
    expect(indexEntry(/^Encounters/).querySelector('.ix-count')!.textContent).toBe('1');
    const problems = screen.getByRole('region', { name: 'Problems' });
    const titles = [...problems.querySelectorAll('article')].map((a) => a.className);
    expect(titles).toEqual(['record status-current', 'record status-enteredInError']);
  });

  it('index counts read apart from their labels', async () => {
    show(chartOf(records));
    await flush();
    const index = within(screen.getByRole('navigation', { name: 'Chart sections' }));
    for (const name of ['Overview', 'Problems 1', 'Medications 2', 'Allergies 2', 'Notes 1', 'Encounters 1'])
      expect(index.getByRole('link', { name })).toBeTruthy();
  });

  it('an empty chart shows the neutral no-allergies chip and its empty lists in the empty style', async () => {
    show(chartOf([]));
    await flush();
    const crit = screen.getByRole('group', { name: 'Allergies, High-alert medicines' });
    expect([...crit.children].map((c) => [c.className, c.textContent])).toEqual([
      ['chip chip-neutral', 'No known allergies'],
    ]);
    expect(screen.getByText('Not enough data for a summary.').className).toBe('empty');
    const nones = screen.getAllByText('None');
    expect(nones.length).toBeGreaterThan(0);
    for (const none of nones) expect(none.className).toBe('empty');
  });

  it('keys 1 to 7 choose sections, except with modifiers, while typing or with a dialog open', async () => {
    show(chartOf(records));
    await flush();
    expect(activeEntry()).toBe('Overview');
    expect(press({ key: '3' }).defaultPrevented).toBe(true);
    expect(activeEntry()).toBe('Medications');
    for (const key of ['8', '9', '0']) expect(press({ key }).defaultPrevented).toBe(false);
    expect(press({ key: '2', ctrlKey: true }).defaultPrevented).toBe(false);
    expect(activeEntry()).toBe('Medications');
    fireEvent.click(screen.getAllByRole('button', { name: /^Mark entered in error: / })[0]!);
    press({ key: '5' }, screen.getByLabelText('Reason'));
    expect(activeEntry()).toBe('Medications');
    fireEvent.click(indexEntry(/^Vitals & labs/));
    expect(activeEntry()).toBe('Vitals & labs');
  });

  it('a jump moves the focus to its section heading; Escape from a form returns it to the opener', async () => {
    show(chartOf(records));
    await flush();
    expect(document.activeElement).toBe(screen.getByRole('heading', { level: 1, name: 'Iryna Bondarenko' }));
    const focused = () => document.activeElement as HTMLElement;
    // A key, an index entry and a palette action each leave the focus on the section's heading.
    for (const [jump, heading] of [
      [() => press({ key: '5' }), 'Vitals & labs'],
      [() => fireEvent.click(indexEntry(/^Problems/)), 'Problems'],
      [() => press({ key: '7' }), 'Triage'],
      [() => press({ key: '1' }), 'Overview'],
    ] as const) {
      jump();
      expect(focused().tagName).toBe('H2');
      expect(focused().textContent).toBe(heading);
      expect(focused().closest('section.ix-page')).toBeTruthy();
    }
    press({ key: '5' });
    const add = screen.getByRole('button', { name: 'Record vitals' });
    // The section's own action comes right after its heading in the page's order.
    const section = focused().closest('section.ix-page')!;
    const tabbable = [...section.querySelectorAll<HTMLElement>('h2, button, a[href], input, select')];
    expect(tabbable.indexOf(add)).toBe(tabbable.indexOf(focused()) + 1);
    add.focus();
    fireEvent.click(add);
    const dialog = screen.getByRole('dialog');
    expect(dialog.contains(document.activeElement)).toBe(true);
    fireEvent.keyDown(document.activeElement!, { key: 'Escape' });
    expect(screen.queryByRole('dialog')).toBeNull();
    expect(document.activeElement).toBe(add);
  });

  it('a nurse sees no export or print; a session without writable kinds has no add, amend or mark', async () => {
    show(chartOf(records), { session: NURSE });
    await flush();
    expect(screen.queryByRole('button', { name: 'Export FHIR' })).toBeNull();
    expect(screen.queryByRole('button', { name: 'Print' })).toBeNull();
    expect(screen.queryByRole('button', { name: 'Add condition' })).toBeNull();
    expect(screen.getByRole('button', { name: 'Record vitals' })).toBeTruthy();
    cleanup();
    const reader: SessionInfo = { ...WRITER, permissions: { ...WRITER.permissions, writableKinds: [] } };
    show(chartOf(records), { session: reader });
    await flush();
    expect(screen.queryAllByRole('button', { name: /^(Amend|Mark entered in error): / })).toHaveLength(0);
    expect(screen.queryByRole('button', { name: /^New note|Record vitals|Triage$/ })).toBeNull();
    fireEvent.click(screen.getByRole('button', { name: 'Read: Admission' }));
    expect(screen.getByRole('dialog', { name: 'Admission' })).toBeTruthy();
  });

  it('unverified demographics warn, block export and print, and show no blood group', async () => {
    show(chartOf([], {}, { demographicsVerified: false, bloodType: null }));
    await flush();
    expect(screen.getByText(/^The demographics don't match/)).toBeTruthy();
    for (const name of ['Export FHIR', 'Print']) {
      const button = screen.getByRole('button', { name }) as HTMLButtonElement;
      expect(button.disabled).toBe(true);
      expect(button.title).toBe("Export and print are blocked: this patient's data failed the integrity check.");
    }
    expect(document.querySelector('.fact-missing')?.textContent).toBe('not recorded');
  });

  it.each([
    ['earlier today', 'today', null, 'day 1'],
    ['yesterday', 'yesterday', null, 'day 2'],
    ['with an end', 'yesterday', 'today', null],
    ['on a later date', 'tomorrow', null, null],
  ])('an inpatient admission %s shows %s', async (_name, startDay, endDay, shown) => {
    vi.useFakeTimers({ toFake: ['Date'] });
    vi.setSystemTime(new Date(2026, 2, 10, 15, 0));
    const at = (day: string | null) =>
      day === null ? null : new Date(2026, 2, day === 'today' ? 10 : day === 'yesterday' ? 9 : 11, 8, 0).toISOString();
    show(chartOf([view(encounter(at(startDay)!, at(endDay)))]));
    await flush();
    const admission = [...document.querySelectorAll('dl.facts > div')].find(
      (d) => d.firstChild?.textContent === 'Admission',
    );
    if (shown === null) expect(admission).toBeUndefined();
    else expect(admission?.textContent).toContain(shown);
  });
});

describe('ChartPage summary, export and print', () => {
  it('a source link opens its record section and highlights it; a missing source shows a toast', async () => {
    const problem = view(condition('I10'));
    const summary: PatientSummary = {
      ...SUMMARY,
      sections: [
        {
          kind: 'problems',
          title: 'Problems',
          items: [{ text: 'Hypertension', severity: 'warning', sources: [problem.recordId, 'gone'] }],
        },
      ],
    };
    show(chartOf([problem]), { handlers: { patient_summary: () => summary } });
    await flush();
    expect(screen.getByText('rule-based (rules-1)')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'Source 1: Essential hypertension (I10)' }));
    expect(activeEntry()).toBe('Problems');
    expect(document.getElementById(`record-${problem.recordId}`)?.className).toContain('highlight');
    fireEvent.click(screen.getByRole('button', { name: 'Source 2: The source record is not available.' }));
    expect(screen.getByText('The source record is not available.', { selector: '.toast *, .toast' })).toBeTruthy();
    expect(activeEntry()).toBe('Problems');
  });

  it('after a jump the scroll spy follows every report at once, over every section in view', async () => {
    const observers = stubIntersectionObserver();
    try {
      const problem = view(condition('I10'));
      show(chartOf([problem]), { handlers: { patient_summary: () => summaryCiting(problem) } });
      await flush();
      const { report } = scrollSpy(observers);

      fireEvent.click(screen.getByRole('button', { name: 'Source 1: Essential hypertension (I10)' }));
      expect(activeEntry()).toBe('Problems');
      // The jump's own scroll is reported like any other: no wheel, touch or key needed.
      report([['overview', true, -200]]);
      expect(activeEntry()).toBe('Overview');
      // Every section in view counts, not only those that changed.
      report([['problems', true, 120]]);
      expect(activeEntry()).toBe('Overview');
      report([['overview', false, -600]]);
      expect(activeEntry()).toBe('Problems');

      // A key jump, then a report that lands on another section.
      fireEvent.keyDown(window, { key: '6' });
      expect(activeEntry()).toBe('Notes');
      report([['notes', true, 40]]);
      expect(activeEntry()).toBe('Notes');
      report([
        ['problems', false, -900],
        ['medications', true, -10],
      ]);
      expect(activeEntry()).toBe('Medications');
    } finally {
      vi.unstubAllGlobals();
    }
  });

  it('near the end of the content a jump to a section the band cannot reach keeps that section active', async () => {
    const observers = stubIntersectionObserver();
    try {
      show(chartOf([view(condition('I10'))]), { inContent: true });
      await flush();
      const spy = scrollSpy(observers);
      const section = spy.section;
      const content = document.querySelector('.content') as HTMLElement;
      let scrollTop = 0;
      Object.defineProperty(content, 'scrollHeight', { configurable: true, get: () => 2000 });
      Object.defineProperty(content, 'clientHeight', { configurable: true, get: () => 800 });
      Object.defineProperty(content, 'scrollTop', { configurable: true, get: () => scrollTop });
      content.getBoundingClientRect = () => ({ top: 0, bottom: 800 }) as DOMRect;
      section('encounters').getBoundingClientRect = () => ({ top: 480 }) as DOMRect;
      const report = (id: string, top: number) => spy.report([[id, true, top]]);

      // Encounters, the last section, is short: scrolled to the end it stays below the band,
      // which Notes fills.
      fireEvent.keyDown(window, { key: '7' });
      scrollTop = 1200;
      report('notes', 180);
      expect(activeEntry()).toBe('Encounters');
      // Scrolled back up far enough to bring it to the band, the band decides again.
      scrollTop = 700;
      report('notes', 170);
      expect(activeEntry()).toBe('Notes');
      // A jump whose scroll reaches the end after the last report: the scroll names it again.
      fireEvent.keyDown(window, { key: '7' });
      report('notes', 160);
      expect(activeEntry()).toBe('Notes');
      // Short of the end, but too short to bring it to the band's top.
      scrollTop = 1190;
      fireEvent.scroll(content);
      expect(activeEntry()).toBe('Encounters');
      scrollTop = 700;
      report('notes', 150);
      expect(activeEntry()).toBe('Notes');
      scrollTop = 1200;
      fireEvent.scroll(content);
      expect(activeEntry()).toBe('Encounters');
    } finally {
      vi.unstubAllGlobals();
    }
  });

  it('back at the very top of the content the first section is active again', async () => {
    const observers = stubIntersectionObserver();
    try {
      show(chartOf([view(condition('I10'))]), { inContent: true });
      await flush();
      const spy = scrollSpy(observers);
      const content = document.querySelector('.content') as HTMLElement;
      let scrollTop = 0;
      Object.defineProperty(content, 'scrollHeight', { configurable: true, get: () => 2000 });
      Object.defineProperty(content, 'clientHeight', { configurable: true, get: () => 600 });
      Object.defineProperty(content, 'scrollTop', { configurable: true, get: () => scrollTop });
      content.getBoundingClientRect = () => ({ top: 0, bottom: 600 }) as DOMRect;

      fireEvent.keyDown(window, { key: '5' });
      scrollTop = 900;
      spy.report([['vitals', true, 150]]);
      expect(activeEntry()).toBe('Vitals & labs');
      // Scrolled back up: the banner fills the band, no section is in it.
      scrollTop = 0;
      spy.report([
        ['vitals', false, 1050],
        ['overview', false, 260],
      ]);
      expect(activeEntry()).toBe('Overview');
      // The same when the last word is the scroll's rather than the observer's.
      fireEvent.keyDown(window, { key: '4' });
      expect(activeEntry()).toBe('Allergies');
      fireEvent.scroll(content);
      expect(activeEntry()).toBe('Overview');
      // Anywhere else the band decides as before.
      scrollTop = 40;
      spy.report([['problems', true, 120]]);
      expect(activeEntry()).toBe('Problems');
    } finally {
      vi.unstubAllGlobals();
    }
  });

  it('after a source link the marked record keeps its section active while it is in view', async () => {
    const observers = stubIntersectionObserver();
    try {
      const problem = view(condition('I10'));
      show(chartOf([problem]), { handlers: { patient_summary: () => summaryCiting(problem) }, inContent: true });
      await flush();
      const spy = scrollSpy(observers);
      const content = document.querySelector('.content') as HTMLElement;
      content.getBoundingClientRect = () => ({ top: 0, bottom: 800 }) as DOMRect;
      const card = document.getElementById(`record-${problem.recordId}`)!;
      let cardTop = 360;
      card.getBoundingClientRect = () => ({ top: cardTop, bottom: cardTop + 80 }) as DOMRect;
      const report = (id: string, top: number) => spy.report([[id, true, top]]);

      fireEvent.click(screen.getByRole('button', { name: 'Source 1: Essential hypertension (I10)' }));
      // The centred record's section starts inside the band, the overview's end still crosses it.
      report('problems', 300);
      report('overview', -400);
      expect(activeEntry()).toBe('Problems');
      // Scrolled on until the record is out of view: the band decides again.
      cardTop = -200;
      report('overview', -100);
      expect(activeEntry()).toBe('Overview');
    } finally {
      vi.unstubAllGlobals();
    }
  });

  it('export warns first, then reports the saved file or a cancelled save dialog', async () => {
    let saved = true;
    const { bridge } = show(chartOf([]), {
      handlers: { export_fhir: () => ({ saved, fileName: saved ? 'bondarenko.json' : null }) },
    });
    await flush();
    fireEvent.click(screen.getByRole('button', { name: 'Export FHIR' }));
    const dialog = screen.getByRole('alertdialog', { name: 'FHIR export' });
    expect(dialog.textContent).toContain('The export file is NOT encrypted.');
    fireEvent.click(within(dialog).getByRole('button', { name: 'Export' }));
    await flush();
    expect(bridge.count('export_fhir')).toBe(1);
    expect(screen.queryByRole('alertdialog')).toBeNull();
    expect(screen.getByText('Saved: bondarenko.json')).toBeTruthy();
    saved = false;
    fireEvent.click(screen.getByRole('button', { name: 'Export FHIR' }));
    fireEvent.click(screen.getByRole('button', { name: 'Export' }));
    await flush();
    expect(screen.getByText('Export cancelled.')).toBeTruthy();
  });

  it('print logs first, then prints the summary with unverified marks and the confidentiality line', async () => {
    const print = vi.fn();
    window.print = print;
    const records = [
      view(allergy('Penicillin', 'high'), { signatureValid: false }),
      view(medication('Warfarin', { critical: true })),
      view(observation('8867-4', 120, '2026-03-01T08:00:00Z')),
    ];
    let failPrint = true;
    const { bridge } = show(chartOf(records), {
      handlers: {
        log_print: () => {
          if (failPrint) throw commandError('storage');
          return null;
        },
      },
    });
    await flush();
    fireEvent.click(screen.getByRole('button', { name: 'Print' }));
    await flush();
    expect(print).not.toHaveBeenCalled();
    expect(document.querySelector('.print-view')).toBeNull();
    failPrint = false;
    fireEvent.click(screen.getByRole('button', { name: 'Print' }));
    await flush();
    expect(bridge.count('log_print')).toBe(2);
    expect(print).toHaveBeenCalledTimes(1);
    const sheet = document.querySelector('.print-only.print-view')!;
    expect(sheet.parentElement).toBe(document.body);
    const items = [...sheet.querySelectorAll('li')];
    expect(items[0]!.textContent).toMatch(/^Penicillin — .* \(Not verified!\)$/);
    expect(items.filter((li) => li.className === 'print-flag')).toHaveLength(3);
    expect(sheet.querySelector('.print-confidential')!.textContent).toMatch(
      /^Confidential: contains personal health data\. Printed by Olena Kovalenko on /,
    );
    act(() => {
      window.dispatchEvent(new Event('afterprint'));
    });
    expect(document.querySelector('.print-view')).toBeNull();
  });

  it('the printed blood pressure names both flags when both readings are out of range', async () => {
    window.print = vi.fn();
    show(
      chartOf([
        view(observation('8480-6', 140, '2026-03-01T08:00:00Z')),
        view(observation('8462-4', 20, '2026-03-01T08:00:00Z')),
      ]),
      { handlers: { log_print: () => null } },
    );
    await flush();
    fireEvent.click(screen.getByRole('button', { name: 'Print' }));
    await flush();
    const line = document.querySelector('.print-view li')!;
    expect(line.className).toBe('print-flag');
    expect(line.textContent).toMatch(
      /^Blood pressure: 140\/20\u00a0mmHg \(.*\) — SYS Above reference, DIA Below reference$/,
    );
    act(() => {
      window.dispatchEvent(new Event('afterprint'));
    });
  });

  it('a vitals entry that fails on the fourth measurement merges three records and reloads the summary once', async () => {
    let calls = 0;
    const { bridge } = show(chartOf([]), {
      handlers: {
        add_record: (args) => {
          calls += 1;
          if (calls === 4) throw commandError('storage');
          return view(args.record as ClinicalRecord);
        },
      },
    });
    await flush();
    expect(bridge.count('patient_summary')).toBe(1);
    fireEvent.click(screen.getByRole('button', { name: 'Record vitals' }));
    const dialog = screen.getByRole('dialog', { name: 'Vital signs' });
    for (const [label, value] of [
      ['Systolic', '120'],
      ['Diastolic', '80'],
      ['Heart rate, /min', '72'],
      ['Respiratory rate, /min', '16'],
    ] as const) {
      fireEvent.change(within(dialog).getByLabelText(label), { target: { value } });
    }
    fireEvent.click(within(dialog).getByRole('button', { name: 'Save' }));
    await flush();
    expect(bridge.count('add_record')).toBe(4);
    expect(bridge.count('patient_summary')).toBe(2);
    expect(indexEntry(/^Vitals & labs/).querySelector('.ix-count')!.textContent).toBe('3');
    expect(screen.getByRole('dialog', { name: 'Vital signs' })).toBeTruthy();
  });
});

describe('ChartPage palette actions', () => {
  it('offers the seven sections once the chart is ready, and running one selects it', async () => {
    const lists: Array<readonly PaletteAction[]> = [];
    installBridge({ code_catalog: () => FULL_CATALOG, open_chart: () => chartOf([]), patient_summary: () => SUMMARY });
    renderScreen(
      <PageActionsContext.Provider value={(actions) => lists.push(actions)}>
        <CodeCatalogProvider>
          <ChartPage
            patient={{ id: PATIENT_ID, name: 'Iryna Bondarenko' }}
            breakGlass={null}
            onBack={vi.fn()}
            onEmergency={vi.fn()}
          />
        </CodeCatalogProvider>
      </PageActionsContext.Provider>,
      { session: WRITER },
    );
    await flush();
    const last = lists[lists.length - 1]!;
    expect(last.map((a) => [a.id, a.label, a.keys, a.group])).toEqual([
      ['section-overview', 'Overview', '1', 'sections'],
      ['section-problems', 'Problems', '2', 'sections'],
      ['section-medications', 'Medications', '3', 'sections'],
      ['section-allergies', 'Allergies', '4', 'sections'],
      ['section-vitals', 'Vitals & labs', '5', 'sections'],
      ['section-notes', 'Notes', '6', 'sections'],
      ['section-encounters', 'Encounters', '7', 'sections'],
    ]);
    act(() => last[5]!.run());
    expect(activeEntry()).toBe('Notes');
    cleanup();
    expect(lists[lists.length - 1]).toEqual([]);
  });
});
