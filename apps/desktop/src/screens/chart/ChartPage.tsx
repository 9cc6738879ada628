import { useCallback, useEffect, useId, useMemo, useRef, useState, type MouseEvent, type ReactNode } from 'react';
import { normalizeCommandError } from '../../api/client';
import type { BreakGlassRequest, Chart, CommandError, RecordKind, RecordView } from '../../api/types';
import { useSession } from '../../app/session';
import { useBackend } from '../../app/useBackend';
import { BreakGlassDialog } from '../../components/BreakGlassDialog';
import { ConfirmDialog } from '../../components/ConfirmDialog';
import { Icon, type IconName } from '../../components/Icon';
import { LoadingState } from '../../components/LoadingState';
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
import { useScrollSpy } from './useScrollSpy';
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

export interface ChartPageProps {
  patient: PatientRef;
  breakGlass: BreakGlassRequest | null;
  onBack: () => void;
  onEmergency: (patient: PatientRef) => void;
}

/** The page's dialogs, one at a time. */
type ChartDialog =
  | { kind: 'form'; request: RecordFormRequest }
  | { kind: 'markError'; view: RecordView }
  | { kind: 'history'; view: RecordView }
  | { kind: 'reader'; startId: string }
  | { kind: 'export'; busy: boolean }
  | { kind: 'print'; at: string };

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
  const { active, select, jumpToRecord, register } = useScrollSpy();
  const [highlight, setHighlight] = useState<SourceHighlight | null>(null);
  // At most one of the page's dialogs is open; printing counts as one, the print view
  // taking the page while the print dialog is up.
  const [dialog, setDialog] = useState<ChartDialog | null>(null);
  const close = useCallback(() => setDialog(null), []);
  const [summaryKey, setSummaryKey] = useState(0);
  const chartRef = useRef(chart);
  chartRef.current = chart;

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
      amend: (view) => setDialog({ kind: 'form', request: { mode: 'amend', view, now: new Date() } }),
      markError: (view) => setDialog({ kind: 'markError', view }),
      history: (view) => setDialog({ kind: 'history', view }),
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
    jumpToRecord(SECTION_OF_KIND[found.kind], recordId);
    setHighlight((previous) => ({ recordId, seq: (previous?.seq ?? 0) + 1 }));
  };

  const failToast = (failure: unknown) => {
    toast('error', errorMessage(tr, normalizeCommandError(failure)));
  };

  const runExport = async () => {
    setDialog({ kind: 'export', busy: true });
    try {
      const result = await api.exportFhir(patientId);
      setDialog(null);
      if (result.saved) toast('success', tr.t('export.saved', { file: result.fileName ?? '' }));
      else toast('info', tr.t('export.cancelled'));
    } catch (failure) {
      setDialog(null);
      failToast(failure);
    }
  };

  const print = async () => {
    try {
      await api.logPrint(patientId);
      setDialog({ kind: 'print', at: new Date().toISOString() });
    } catch (failure) {
      failToast(failure);
    }
  };

  const printingAt = dialog?.kind === 'print' ? dialog.at : null;
  useEffect(() => {
    if (printingAt === null) return;
    const done = () => setDialog((open) => (open?.kind === 'print' ? null : open));
    window.addEventListener('afterprint', done);
    window.print();
    return () => window.removeEventListener('afterprint', done);
  }, [printingAt]);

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
        onClick={() => setDialog({ kind: 'form', request: { mode: 'add', form, now: new Date() } })}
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
        onExport={() => setDialog({ kind: 'export', busy: false })}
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
                    onClick={() => setDialog({ kind: 'reader', startId: view.recordId })}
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

      {dialog?.kind === 'form' && (
        <RecordFormHost
          patientId={patientId}
          department={department}
          request={dialog.request}
          onSaved={merge}
          onClose={close}
        />
      )}
      {dialog?.kind === 'markError' && (
        <EnteredInErrorDialog
          view={dialog.view}
          onDone={(view) => {
            merge([view]);
            setDialog(null);
          }}
          onClose={close}
        />
      )}
      {dialog?.kind === 'history' && <RecordHistoryDrawer view={dialog.view} onClose={close} />}
      {dialog?.kind === 'reader' && (
        <NoteReader notes={notes} startId={dialog.startId} patientName={chart.patient.fullName} onClose={close} />
      )}
      {dialog?.kind === 'export' && (
        <ConfirmDialog
          title={tr.t('export.title')}
          confirmLabel={tr.t('export.confirm')}
          confirmIcon="download"
          busy={dialog.busy}
          error={null}
          onConfirm={() => void runExport()}
          onClose={close}
        >
          <div className="alert-inline warning">
            <Icon name="alertTriangle" />
            <span>{tr.t('export.warning')}</span>
          </div>
        </ConfirmDialog>
      )}
      {printingAt !== null && <PrintView chart={chart} user={userName} at={printingAt} />}
    </RecordCardContext.Provider>
  );
}
