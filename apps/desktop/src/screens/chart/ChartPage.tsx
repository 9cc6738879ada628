import { useCallback, useEffect, useId, useMemo, useRef, useState, type MouseEvent, type ReactNode } from 'react';
import { normalizeCommandError } from '../../api/client';
import type { BreakGlassRequest, Chart, CommandError, RecordKind, RecordView } from '../../api/types';
import { useSession } from '../../app/session';
import { useBackend } from '../../app/useBackend';
import { BreakGlassDialog } from '../../components/BreakGlassDialog';
import { Dialog } from '../../components/Dialog';
import { Icon, type IconName } from '../../components/Icon';
import { LoadingState } from '../../components/LoadingState';
import { moveFocusTo } from '../../components/viewFocus';
import { useToast } from '../../components/Toast';
import { errorMessage, useTranslator, type TranslationKey } from '../../i18n';
import { isLiveRecord, upsertRecordView } from '../../records';
import { RecordFormHost, type RecordFormKind, type RecordFormRequest } from '../forms/RecordFormHost';
import { usePaletteActions, type PaletteAction } from '../paletteActions';
import type { PatientRef } from '../../shared/patient';
import { VitalsSection } from '../vitals/VitalsSection';
import { EnteredInErrorDialog } from './EnteredInErrorDialog';
import { NoteReader } from './NoteReader';
import { OverviewSection } from './OverviewSection';
import { PatientBanner } from './PatientBanner';
import { PrintView } from './PrintView';
import {
  RecordCard,
  RecordCardContext,
  RecordListCard,
  type RecordCardContextValue,
  type SourceHighlight,
} from '../../shared/RecordCard';
import { RecordHistoryDrawer } from './RecordHistoryDrawer';
import {
  CHART_SECTIONS,
  CONDITION_STATUS_ORDER,
  isStruck,
  SECTION_OF_KIND,
  sortRecordViews,
  type ChartSection,
} from '../../shared/recordLists';

export type ChartLoadState =
  | { status: 'loading' }
  | { status: 'breakGlass'; error: CommandError | null; busy: boolean }
  | { status: 'error'; error: CommandError }
  | { status: 'ready'; chart: Chart };

export const SECTION_LABEL: Readonly<Record<ChartSection, TranslationKey>> = {
  overview: 'chart.tabOverview',
  problems: 'chart.tabProblems',
  medications: 'chart.tabMedications',
  allergies: 'chart.tabAllergies',
  vitals: 'chart.tabVitals',
  notes: 'chart.tabNotes',
  encounters: 'chart.tabEncounters',
};

const COUNTED: Readonly<Record<ChartSection, readonly RecordKind[]>> = {
  overview: [],
  problems: ['condition'],
  medications: ['medication'],
  allergies: ['allergy'],
  vitals: ['observation'],
  notes: ['note'],
  encounters: ['encounter', 'triage'],
};

/** True while the user types into a field or a dialog is open: section keys are left alone then. */
export function isTypingOrDialogOpen(target: EventTarget | null): boolean {
  if (target instanceof Element && target.closest('input, textarea, select, [contenteditable="true"]')) return true;
  return document.querySelector('[role="dialog"], [role="alertdialog"]') !== null;
}

function smoothScroll(): ScrollBehavior {
  const reduce =
    typeof window.matchMedia === 'function' ? window.matchMedia('(prefers-reduced-motion: reduce)').matches : true;
  return typeof window.matchMedia === 'function' && !reduce ? 'smooth' : 'auto';
}

export interface ChartPageProps {
  patient: PatientRef;
  breakGlass: BreakGlassRequest | null;
  onBack: () => void;
  onEmergency: (patient: PatientRef) => void;
}

/** One patient's chart: banner, section index and the seven sections, with the page's dialogs. */
export function ChartPage({ patient, breakGlass, onBack, onEmergency }: ChartPageProps) {
  const tr = useTranslator();
  const toast = useToast();
  const { session } = useSession();
  const api = useBackend();
  const [state, setState] = useState<ChartLoadState>({ status: 'loading' });
  const generation = useRef(0);

  const load = useCallback(
    (request: BreakGlassRequest | null, retry: boolean) => {
      const mine = ++generation.current;
      if (!retry) setState({ status: 'loading' });
      api.openChart(patient.id, request).then(
        (chart) => {
          if (generation.current === mine) setState({ status: 'ready', chart });
        },
        (failure: unknown) => {
          if (generation.current !== mine) return;
          const error = normalizeCommandError(failure);
          if (error.code === 'break_glass_required')
            setState({ status: 'breakGlass', error: retry ? error : null, busy: false });
          else if (error.code === 'invalid' && error.field === 'justification')
            setState({ status: 'breakGlass', error, busy: false });
          else if (retry) setState({ status: 'breakGlass', error, busy: false });
          else setState({ status: 'error', error });
        },
      );
    },
    [api, patient.id],
  );

  useEffect(() => {
    load(breakGlass, false);
    return () => {
      generation.current += 1;
    };
  }, [load, breakGlass]);

  const backLink = (
    <button type="button" className="btn btn-ghost back-link" onClick={onBack}>
      <Icon name="chevronLeft" />
      {tr.t('chart.back')}
    </button>
  );

  const ready = state.status === 'ready' ? state.chart : null;
  const view = ready ? (
    <ReadyChart
      chart={ready}
      onChange={(chart) => setState({ status: 'ready', chart })}
      onBack={onBack}
      onEmergency={onEmergency}
      canExport={session.permissions.export}
      writable={session.permissions.writableKinds}
      department={session.user.department ?? ready.patient.demographics.department}
      userName={session.user.displayName}
      toast={toast}
    />
  ) : null;

  if (state.status === 'loading') return <LoadingState label={tr.t('chart.loading')} />;
  if (state.status === 'breakGlass')
    return (
      <div className="stack">
        {backLink}
        <BreakGlassDialog
          patientName={patient.name}
          busy={state.busy}
          error={state.error}
          onCancel={onBack}
          onSubmit={(request) => {
            setState({ status: 'breakGlass', error: null, busy: true });
            load(request, true);
          }}
        />
      </div>
    );
  if (state.status === 'error')
    return (
      <div className="stack">
        {backLink}
        <div className="alert-inline" role="alert">
          <Icon name="xCircle" />
          <span>{errorMessage(tr, state.error)}</span>
        </div>
      </div>
    );
  return view;
}

interface ReadyChartProps {
  chart: Chart;
  onChange: (chart: Chart) => void;
  onBack: () => void;
  onEmergency: (patient: PatientRef) => void;
  canExport: boolean;
  writable: readonly RecordKind[];
  department: Chart['patient']['demographics']['department'];
  userName: string;
  toast: ReturnType<typeof useToast>;
}

function ReadyChart({
  chart,
  onChange,
  onBack,
  onEmergency,
  canExport,
  writable,
  department,
  userName,
  toast,
}: ReadyChartProps) {
  const tr = useTranslator();
  const api = useBackend();
  const prefix = useId().replace(/:/g, '');
  const patientId = chart.patient.id;
  const [active, setActive] = useState<ChartSection>('overview');
  const sections = useRef(new Map<ChartSection, HTMLElement>());
  const [highlight, setHighlight] = useState<SourceHighlight | null>(null);
  const [form, setForm] = useState<RecordFormRequest | null>(null);
  const [marking, setMarking] = useState<RecordView | null>(null);
  const [historyOf, setHistoryOf] = useState<RecordView | null>(null);
  const [readerAt, setReaderAt] = useState<string | null>(null);
  const [exporting, setExporting] = useState<'confirm' | 'busy' | null>(null);
  const [printing, setPrinting] = useState<{ at: string } | null>(null);
  const [summaryKey, setSummaryKey] = useState(0);
  const chartRef = useRef(chart);
  chartRef.current = chart;
  // The section the last jump named (a key, the index, the palette or a source link).
  const jumped = useRef<ChartSection | null>(null);
  // The record a source link marked, while that link's jump is the last one.
  const sourceJump = useRef<string | null>(null);

  // A jump (a key, the index, a source link) names its section at once; the scroll it
  // starts is then followed by the scroll spy like any other.
  const select = useCallback((section: ChartSection) => {
    jumped.current = section;
    sourceJump.current = null;
    setActive(section);
    const element = sections.current.get(section);
    if (element && typeof element.scrollIntoView === 'function') {
      element.scrollIntoView({ block: 'start', behavior: smoothScroll() });
    }
    // The keyboard follows the jump: the section's heading takes the focus, so the next Tab
    // reaches the section's own actions.
    moveFocusTo(element?.querySelector<HTMLElement>('h2'), true);
  }, []);

  const merge = useCallback(
    (views: readonly RecordView[]) => {
      if (views.length === 0) return;
      let records = chartRef.current.records;
      for (const view of views) records = upsertRecordView(records, view);
      const next = { ...chartRef.current, records };
      chartRef.current = next;
      onChange(next);
      setSummaryKey((n) => n + 1);
    },
    [onChange],
  );

  // Keys 1 to 7 choose a section.
  useEffect(() => {
    const onKeyDown = (event: KeyboardEvent) => {
      if (event.ctrlKey || event.metaKey || event.altKey) return;
      if (isTypingOrDialogOpen(event.target)) return;
      if (!/^[1-7]$/.test(event.key)) return;
      event.preventDefault();
      select(CHART_SECTIONS[Number(event.key) - 1]!);
    };
    window.addEventListener('keydown', onKeyDown);
    return () => window.removeEventListener('keydown', onKeyDown);
  }, [select]);

  // Scroll spy: the highest intersecting section becomes the active one.
  useEffect(() => {
    if (typeof IntersectionObserver === 'undefined') return;
    const overview = sections.current.get('overview');
    const root = overview?.closest('.content') ?? null;
    // Two jumps end where the band cannot name their section, so the section the jump named
    // stays active there:
    // - a source link centres its record, and the section above may still cross the band: while
    //   the marked record is in view, its section is the active one;
    // - a section near the end of the chart may never reach the band's top, the content cannot
    //   scroll that far: while it is in view below the band's top and the scroll left cannot
    //   bring it up there, it is the active one.
    const keepsJump = (): boolean => {
      const target = jumped.current ? sections.current.get(jumped.current) : undefined;
      if (!root || !target) return false;
      const box = root.getBoundingClientRect();
      const card = sourceJump.current ? document.getElementById(`record-${sourceJump.current}`) : null;
      if (card) {
        const marked = card.getBoundingClientRect();
        if (marked.bottom > box.top && marked.top < box.bottom) return true;
      }
      if (root.scrollHeight <= root.clientHeight) return false;
      const bandTop = box.top + (box.bottom - box.top) * 0.2;
      const top = target.getBoundingClientRect().top;
      const left = root.scrollHeight - root.clientHeight - root.scrollTop;
      return top > bandTop && top < box.bottom && left < top - bandTop;
    };
    // At the very top of scrolling content the banner fills the band, which then holds no
    // section: the first section is the active one there, whatever was jumped to before.
    const atTop = (): boolean => !!root && root.scrollHeight > root.clientHeight && root.scrollTop <= 1;
    const showTop = () => setActive('overview');
    // The callback hears only of the sections whose state changed: keep the whole picture.
    const inBand = new Map<Element, number>();
    const observer = new IntersectionObserver(
      (entries) => {
        for (const entry of entries) {
          if (entry.isIntersecting) inBand.set(entry.target, entry.boundingClientRect.top);
          else inBand.delete(entry.target);
        }
        if (atTop()) {
          showTop();
          return;
        }
        let best: Element | null = null;
        let bestTop = Infinity;
        for (const [element, top] of inBand) {
          if (top < bestTop) {
            best = element;
            bestTop = top;
          }
        }
        if (!best) return;
        if (keepsJump()) {
          setActive(jumped.current!);
          return;
        }
        for (const [name, element] of sections.current) if (element === best) setActive(name);
      },
      { root, rootMargin: '-20% 0px -65% 0px' },
    );
    for (const element of sections.current.values()) observer.observe(element);
    // The scroll a jump starts may end after the last report.
    const onScroll = () => {
      if (atTop()) showTop();
      else if (keepsJump()) setActive(jumped.current!);
    };
    root?.addEventListener('scroll', onScroll, { passive: true });
    return () => {
      observer.disconnect();
      root?.removeEventListener('scroll', onScroll);
    };
  }, []);

  const paletteActions = useMemo<PaletteAction[]>(
    () =>
      CHART_SECTIONS.map((section, index) => ({
        id: `section-${section}`,
        label: tr.t(SECTION_LABEL[section]),
        icon: 'fileText' as IconName,
        group: 'sections' as const,
        keys: String(index + 1),
        run: () => select(section),
      })),
    [tr, select],
  );
  usePaletteActions(paletteActions);

  const context = useMemo<RecordCardContextValue>(
    () => ({
      canWrite: (kind) => writable.includes(kind),
      amend: (view) => setForm({ mode: 'amend', view, now: new Date() }),
      markError: (view) => setMarking(view),
      history: (view) => setHistoryOf(view),
      highlight,
    }),
    [writable, highlight],
  );

  const openSource = (recordId: string) => {
    const found = chartRef.current.records.find((v) => v.recordId === recordId);
    if (!found) {
      toast('info', tr.t('chart.sourceMissing'));
      return;
    }
    jumped.current = SECTION_OF_KIND[found.kind];
    sourceJump.current = recordId;
    setActive(SECTION_OF_KIND[found.kind]);
    setHighlight((previous) => ({ recordId, seq: (previous?.seq ?? 0) + 1 }));
  };

  const failToast = (failure: unknown) => {
    toast('error', errorMessage(tr, normalizeCommandError(failure)));
  };

  const runExport = async () => {
    setExporting('busy');
    try {
      const result = await api.exportFhir(patientId);
      setExporting(null);
      if (result.saved) toast('success', tr.t('export.saved', { file: result.fileName ?? '' }));
      else toast('info', tr.t('export.cancelled'));
    } catch (failure) {
      setExporting(null);
      failToast(failure);
    }
  };

  const print = async () => {
    try {
      await api.logPrint(patientId);
      setPrinting({ at: new Date().toISOString() });
    } catch (failure) {
      failToast(failure);
    }
  };

  useEffect(() => {
    if (!printing) return;
    const done = () => setPrinting(null);
    window.addEventListener('afterprint', done);
    window.print();
    return () => window.removeEventListener('afterprint', done);
  }, [printing]);

  const records = chart.records;
  const ofKind = (kind: RecordKind) => records.filter((v) => v.record.kind === kind);
  const count = (section: ChartSection) =>
    records.filter((v) => COUNTED[section].includes(v.record.kind) && isLiveRecord(v) && !isStruck(v)).length;
  const addButton = (form: RecordFormKind, kind: RecordKind, label: TranslationKey, icon: IconName = 'plus') =>
    writable.includes(kind) ? (
      <button
        key={form}
        type="button"
        className="btn btn-sm"
        onClick={() => setForm({ mode: 'add', form, now: new Date() })}
      >
        <Icon name={icon} size={16} />
        {tr.t(label)}
      </button>
    ) : null;
  const actions = (...buttons: ReactNode[]) => buttons.filter((b) => b !== null);

  const conditions = sortRecordViews(ofKind('condition'), (v) =>
    v.record.kind === 'condition' ? CONDITION_STATUS_ORDER[v.record.clinicalStatus] : 0,
  );
  const medications = sortRecordViews(ofKind('medication'), (v) =>
    v.record.kind === 'medication' ? (v.record.status === 'active' ? 0 : 2) - (v.record.critical ? 1 : 0) : 0,
  );
  const allergies = sortRecordViews(ofKind('allergy'), (v) =>
    v.record.kind === 'allergy' && v.record.criticality === 'high' ? 0 : 1,
  );
  const notes = sortRecordViews(ofKind('note'));
  const triage = sortRecordViews(ofKind('triage'));
  const encounters = sortRecordViews(ofKind('encounter'));

  const sectionId = (section: ChartSection) => `${prefix}-section-${section}`;
  const register = (section: ChartSection) => (element: HTMLElement | null) => {
    if (element) sections.current.set(section, element);
    else sections.current.delete(section);
  };
  const page = (section: ChartSection, content: ReactNode, titled = false) => (
    <section
      key={section}
      className="ix-page"
      id={sectionId(section)}
      ref={register(section)}
      aria-labelledby={titled ? `${sectionId(section)}-title` : undefined}
    >
      {titled && (
        <h2 className="h-big" id={`${sectionId(section)}-title`}>
          {tr.t(SECTION_LABEL[section])}
        </h2>
      )}
      {content}
    </section>
  );

  const onIndexClick = (event: MouseEvent<HTMLAnchorElement>, section: ChartSection) => {
    event.preventDefault();
    setHighlight(null);
    select(section);
  };

  return (
    <RecordCardContext.Provider value={context}>
      <PatientBanner
        chart={chart}
        canExport={canExport}
        onBack={onBack}
        onEmergency={() => onEmergency({ id: patientId, name: chart.patient.fullName })}
        onExport={() => setExporting('confirm')}
        onPrint={() => void print()}
      />
      <div className="chart-index">
        <aside className="ix">
          <nav aria-label={tr.t('chart.sections')}>
            {CHART_SECTIONS.map((section, index) => (
              <a
                key={section}
                href={`#${sectionId(section)}`}
                className={active === section ? 'ix-n on' : 'ix-n'}
                aria-current={active === section ? 'true' : undefined}
                onClick={(event) => onIndexClick(event, section)}
              >
                {tr.t(SECTION_LABEL[section])}
                {section !== 'overview' && (
                  <>
                    {/* A space, so the count reads apart from the label, on screen and aloud. */}{' '}
                    <sup className="ix-count">{count(section)}</sup>
                  </>
                )}
                <kbd aria-hidden="true">{index + 1}</kbd>
              </a>
            ))}
          </nav>
          <p className="ix-help">{tr.t('chart.keysHint')}</p>
        </aside>
        <div className="ix-pages">
          {page(
            'overview',
            <OverviewSection chart={chart} summaryKey={summaryKey} onOpenSource={openSource} onTab={select} />,
            true,
          )}
          {page(
            'problems',
            <RecordListCard
              title={tr.t('chart.tabProblems')}
              icon="stethoscope"
              views={conditions}
              actions={actions(addButton('condition', 'condition', 'chart.addCondition'))}
            />,
          )}
          {page(
            'medications',
            <RecordListCard
              title={tr.t('chart.tabMedications')}
              icon="pill"
              views={medications}
              actions={actions(addButton('medication', 'medication', 'chart.addMedication'))}
            />,
          )}
          {page(
            'allergies',
            <RecordListCard
              title={tr.t('chart.tabAllergies')}
              icon="alertTriangle"
              views={allergies}
              actions={actions(addButton('allergy', 'allergy', 'chart.addAllergy'))}
            />,
          )}
          {page(
            'vitals',
            <VitalsSection
              records={records}
              actions={actions(
                addButton('vitals', 'observation', 'chart.addVitals', 'heartPulse'),
                addButton('lab', 'observation', 'chart.addLab', 'flask'),
              )}
            />,
            true,
          )}
          {page(
            'notes',
            <RecordListCard
              title={tr.t('chart.tabNotes')}
              icon="fileText"
              views={notes}
              actions={actions(addButton('note', 'note', 'chart.addNote'))}
              renderItem={(view) => (
                <div className="note-item">
                  <RecordCard view={view} body={view.record.kind === 'note' ? view.record.text : undefined} />
                  <button
                    type="button"
                    className="btn btn-ghost btn-sm note-read"
                    aria-label={tr.t('reader.open', { title: view.record.kind === 'note' ? view.record.title : '' })}
                    onClick={() => setReaderAt(view.recordId)}
                  >
                    <Icon name="fileText" />
                    {tr.t('reader.read')}
                  </button>
                </div>
              )}
            />,
          )}
          {page(
            'encounters',
            <div className="stack">
              <RecordListCard
                title={tr.t('chart.triage')}
                icon="emergency"
                views={triage}
                actions={actions(addButton('triage', 'triage', 'chart.addTriage'))}
              />
              <RecordListCard
                title={tr.t('chart.encounters')}
                icon="users"
                views={encounters}
                actions={actions(addButton('encounter', 'encounter', 'chart.addEncounter'))}
              />
            </div>,
          )}
        </div>
      </div>

      {form && (
        <RecordFormHost
          patientId={patientId}
          department={department}
          request={form}
          onSaved={merge}
          onClose={() => setForm(null)}
        />
      )}
      {marking && (
        <EnteredInErrorDialog
          view={marking}
          onDone={(view) => {
            merge([view]);
            setMarking(null);
          }}
          onClose={() => setMarking(null)}
        />
      )}
      {historyOf && <RecordHistoryDrawer view={historyOf} onClose={() => setHistoryOf(null)} />}
      {readerAt !== null && (
        <NoteReader
          notes={notes}
          startId={readerAt}
          patientName={chart.patient.fullName}
          onClose={() => setReaderAt(null)}
        />
      )}
      {exporting && (
        <Dialog
          title={tr.t('export.title')}
          onClose={() => setExporting(null)}
          busy={exporting === 'busy'}
          alert
          footer={
            <>
              <button type="button" className="btn" onClick={() => setExporting(null)} disabled={exporting === 'busy'}>
                {tr.t('common.cancel')}
              </button>
              <button
                type="button"
                className="btn btn-primary"
                onClick={() => void runExport()}
                disabled={exporting === 'busy'}
              >
                <Icon name="download" />
                {tr.t('export.confirm')}
              </button>
            </>
          }
        >
          <div className="alert-inline warning">
            <Icon name="alertTriangle" />
            <span>{tr.t('export.warning')}</span>
          </div>
        </Dialog>
      )}
      {printing && <PrintView chart={chart} user={userName} at={printing.at} />}
    </RecordCardContext.Provider>
  );
}
