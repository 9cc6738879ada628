import { useCallback, useEffect, useRef, useState, type ReactNode } from 'react';
import { backendApi, normalizeCommandError } from '../../api/client';
import type {
  BreakGlassRequest,
  CommandError,
  EmergencyCard,
  Page,
  PatientListItem,
  RecordView,
} from '../../api/types';
import { useBackend } from '../../app/useBackend';
import { useCommandResource } from '../../app/useCommandResource';
import { SignatureStatus, TriageBadge } from '../../components/badges';
import { BreakGlassDialog } from '../../components/BreakGlassDialog';
import { TextField } from '../../components/fields';
import { Icon, type IconName } from '../../components/Icon';
import { LoadingState } from '../../components/LoadingState';
import { moveFocusTo, useViewFocus } from '../../components/viewFocus';
import { errorMessage, useTranslator } from '../../i18n';
import { demographicsUnverified, recordDetails, recordsAltered, recordTitle } from '../../records';
import { VitalTiles } from '../../shared/RecordCard';
import { buildVitalTiles } from '../../shared/recordLists';
import { useCodeCatalog } from '../../shared/CodeCatalog';
import type { PatientRef } from '../../shared/patient';

export const EMERGENCY_SEARCH_DELAY_MS = 200;
export const EMERGENCY_SEARCH_LIMIT = 15;

type PanelState =
  | { status: 'loading' }
  | { status: 'breakGlass'; error: CommandError | null; busy: boolean }
  | { status: 'error'; error: CommandError }
  | { status: 'ready'; card: EmergencyCard };

/** The card of one patient, asking for break-glass access when the back end requires it. */
export function EmergencyCardPanel({
  patient,
  onOpenChart,
  focusOnReady = false,
}: {
  patient: PatientRef;
  onOpenChart: (patient: PatientRef) => void;
  /** The card takes the focus once it is shown (the view was opened for this patient). */
  focusOnReady?: boolean;
}) {
  const tr = useTranslator();
  const api = useBackend();
  const [state, setState] = useState<PanelState>({ status: 'loading' });
  const generation = useRef(0);

  const load = useCallback(
    (request: BreakGlassRequest | null) => {
      const mine = ++generation.current;
      api.emergencyCard(patient.id, request).then(
        (card) => {
          if (generation.current === mine) setState({ status: 'ready', card });
        },
        (failure: unknown) => {
          if (generation.current !== mine) return;
          const error = normalizeCommandError(failure);
          if (request !== null) setState({ status: 'breakGlass', error, busy: false });
          else if (error.code === 'break_glass_required') setState({ status: 'breakGlass', error: null, busy: false });
          else setState({ status: 'error', error });
        },
      );
    },
    [api, patient.id],
  );

  useEffect(() => {
    setState({ status: 'loading' });
    load(null);
    return () => {
      generation.current += 1;
    };
  }, [load]);

  if (state.status === 'loading') return <LoadingState label={tr.t('emergency.loading')} />;
  if (state.status === 'breakGlass')
    return (
      <BreakGlassDialog
        patientName={patient.name}
        defaultReason="emergencyCare"
        busy={state.busy}
        error={state.error}
        onCancel={() => {
          generation.current += 1;
          setState({ status: 'error', error: { code: 'break_glass_required' } });
        }}
        onSubmit={(request) => {
          setState({ status: 'breakGlass', error: null, busy: true });
          load(request);
        }}
      />
    );
  if (state.status === 'error')
    return (
      <div className="stack">
        <div className="alert-inline" role="alert">
          <Icon name="xCircle" />
          <span>{errorMessage(tr, state.error)}</span>
        </div>
        {state.error.code === 'break_glass_required' && (
          <div>
            <button
              type="button"
              className="btn btn-danger"
              onClick={() => setState({ status: 'breakGlass', error: null, busy: false })}
            >
              <Icon name="key" />
              {tr.t('breakGlass.submit')}
            </button>
          </div>
        )}
      </div>
    );
  return <EmergencyCardView card={state.card} onOpenChart={onOpenChart} focusOnMount={focusOnReady} />;
}

function Section({ title, children }: { title: string; children: ReactNode }) {
  return (
    <section className="emergency-section">
      <h3>{title}</h3>
      {children}
    </section>
  );
}

/** How much of a card's top must show for its name and blood type to be read. */
const CARD_HEAD_PX = 120;

/**
 * Scrolls the page so that a card that just arrived starts at the top of the scrolling area, unless
 * its head shows already: in one column a card picked further down the list, or the opener a closing
 * dialog gave the focus back to, would leave it outside the visible area.
 */
function bringHeadIntoView(node: HTMLElement) {
  const area = node.closest('main')?.getBoundingClientRect() ?? { top: 0, bottom: window.innerHeight };
  const top = node.getBoundingClientRect().top;
  if (top >= area.top && top + CARD_HEAD_PX <= area.bottom) return;
  if (typeof node.scrollIntoView === 'function') node.scrollIntoView({ block: 'start' });
}

export function EmergencyCardView({
  card,
  onOpenChart,
  focusOnMount = false,
}: {
  card: EmergencyCard;
  onOpenChart: (patient: PatientRef) => void;
  focusOnMount?: boolean;
}) {
  const tr = useTranslator();
  const article = useRef<HTMLElement>(null);
  useEffect(() => {
    if (article.current) bringHeadIntoView(article.current);
    if (focusOnMount) moveFocusTo(article.current);
  }, [focusOnMount]);
  const catalog = useCodeCatalog();
  const header = card.patient;
  const demographics = header.demographics;
  const none = <p className="muted">{tr.t('common.none')}</p>;
  const item = (view: RecordView, className: string, icon: IconName | null, details: boolean) => (
    <div className={className} key={view.recordId}>
      {icon && <Icon name={icon} />}
      <div>
        <span>{recordTitle(view.record, tr, catalog)}</span>
        {!view.signatureValid && (
          <>
            {' '}
            <SignatureStatus valid={false} />
          </>
        )}
        {details && <div className="secondary">{recordDetails(view.record, tr, catalog).join(' · ')}</div>}
      </div>
    </div>
  );
  const triage = card.triage && card.triage.record.kind === 'triage' ? card.triage : null;
  const contact = card.emergencyContact;

  return (
    <article className="card emergency-card" aria-label={header.fullName} ref={article} tabIndex={-1}>
      <div className="emergency-head">
        <div className="stack-s">
          <h2 className="emergency-name">{header.fullName}</h2>
          <p>
            {[
              tr.tp('age.years', header.age),
              tr.t(`sex.${demographics.sex}`),
              tr.t('chart.born', { date: tr.date(demographics.birthDate) }),
              tr.t(`department.${demographics.department}`),
            ].join(' · ')}
          </p>
          {card.breakGlassActive && (
            <span className="badge badge-danger">
              <Icon name="key" size={14} />
              {tr.t('breakGlass.active')}
            </span>
          )}
          {demographicsUnverified(header) && (
            <div className="alert-inline warning" role="alert">
              <Icon name="alertTriangle" />
              <span>{tr.t('chart.demographicsUnverified')}</span>
            </div>
          )}
          {recordsAltered(header) && (
            <div className="alert-inline warning" role="alert">
              <Icon name="alertTriangle" />
              <span>{tr.t('chart.recordsAltered')}</span>
            </div>
          )}
        </div>
        <div className="blood-huge">
          <span>{tr.t('emergency.blood')}</span>
          <strong>{header.bloodType ?? '?'}</strong>
          {header.bloodType === null && <span>{tr.t('chart.bloodUnknown')}</span>}
        </div>
      </div>
      <div className="emergency-sections">
        <Section title={tr.t('emergency.allergies')}>
          {card.allergies.length === 0 ? (
            <p className="muted">{tr.t('emergency.noAllergies')}</p>
          ) : (
            card.allergies.map((v) => item(v, 'emergency-item critical', 'alertOctagon', true))
          )}
        </Section>
        <Section title={tr.t('emergency.criticalMeds')}>
          {card.criticalMedications.length === 0
            ? none
            : card.criticalMedications.map((v) => item(v, 'emergency-item warning', 'pill', true))}
        </Section>
        <Section title={tr.t('emergency.conditions')}>
          {card.activeConditions.length === 0
            ? none
            : card.activeConditions.map((v) => item(v, 'emergency-item', null, false))}
        </Section>
        <Section title={tr.t('emergency.triage')}>
          {triage && triage.record.kind === 'triage' ? (
            <div className="stack-s">
              <div className="row">
                <TriageBadge category={triage.record.category} />
                {!triage.signatureValid && <SignatureStatus valid={false} />}
              </div>
              <div className="emergency-item">{triage.record.chiefComplaint}</div>
              {triage.record.mechanism && <p>{tr.t('record.mechanism', { text: triage.record.mechanism })}</p>}
              <time dateTime={triage.record.assessedAt}>{tr.dateTime(triage.record.assessedAt)}</time>
            </div>
          ) : (
            none
          )}
        </Section>
        <Section title={tr.t('emergency.vitals')}>
          <VitalTiles tiles={buildVitalTiles(card.latestVitals, catalog, tr)} />
        </Section>
        <Section title={tr.t('emergency.contact')}>
          {contact ? (
            <>
              <div className="emergency-item">{`${contact.name} (${contact.relationship})`}</div>
              <div className="emergency-item">
                <Icon name="phone" /> {contact.phone}
              </div>
            </>
          ) : (
            none
          )}
        </Section>
      </div>
      <div>
        <button
          type="button"
          className="btn btn-primary"
          onClick={() => onOpenChart({ id: header.id, name: header.fullName })}
        >
          <Icon name="fileText" />
          {tr.t('emergency.openChart')}
        </button>
      </div>
    </article>
  );
}

export interface EmergencyViewProps {
  patient: PatientRef | null;
  onOpenChart: (patient: PatientRef) => void;
}

/** The read-only emergency page: a quick search and the chosen patient's card. */
export function EmergencyView({ patient, onOpenChart }: EmergencyViewProps) {
  const tr = useTranslator();
  const [text, setText] = useState('');
  const [settled, setSettled] = useState('');
  const [chosen, setChosen] = useState<PatientRef | null>(patient);
  // The heading takes the focus when the view opens; the card of the patient the view was opened
  // for takes it from there once it is loaded.
  const heading = useViewFocus<HTMLHeadingElement>();

  useEffect(() => {
    const timer = setTimeout(() => setSettled(text.trim()), EMERGENCY_SEARCH_DELAY_MS);
    return () => clearTimeout(timer);
  }, [text]);

  const search = useCallback(
    () =>
      backendApi.listPatients({
        text: settled === '' ? null : settled,
        department: null,
        onlyMyDepartment: false,
        cursor: null,
        limit: EMERGENCY_SEARCH_LIMIT,
      }),
    [settled],
  );
  const result = useCommandResource<Page<PatientListItem>>(`emergency-search:${settled}`, search);

  let list: ReactNode;
  if (result.status === 'loading') list = <LoadingState label={tr.t('common.loading')} />;
  else if (result.status === 'error')
    list = (
      <div className="alert-inline" role="alert">
        {errorMessage(tr, result.error)}
      </div>
    );
  else if (result.data.items.length === 0) list = <p className="muted">{tr.t('patients.empty')}</p>;
  else
    list = (
      <div className="pick-list">
        {result.data.items.map((item) => (
          <button
            key={item.id}
            type="button"
            className="pick-item"
            aria-current={chosen?.id === item.id ? 'true' : undefined}
            onClick={() => setChosen({ id: item.id, name: item.fullName })}
          >
            <span className="patient-name">{item.fullName}</span>
            <span className="muted">{`${tr.tp('age.years', item.age)} · ${tr.t(`department.${item.department}`)}`}</span>
            <span className="row">
              {item.flags?.triage && <TriageBadge category={item.flags.triage} />}
              {!item.demographicsVerified && (
                <span className="badge badge-danger" title={tr.t('chart.demographicsUnverified')}>
                  <Icon name="alertTriangle" size={14} />
                  {tr.t('patients.demographicsUnverified')}
                </span>
              )}
              {item.requiresBreakGlass && (
                <span className="badge">
                  <Icon name="lock" size={14} />
                  {tr.t('patients.breakGlass')}
                </span>
              )}
            </span>
          </button>
        ))}
      </div>
    );

  // With a patient opened or picked, the view leads with that patient's card: in one column (narrow
  // windows) the picker follows it, and side by side the picker keeps its place on the left.
  const cardFirst = chosen !== null;
  const picker = (
    <section className="card card-body stack-s emergency-picker" aria-label={tr.t('emergency.find')}>
      <TextField type="search" label={tr.t('emergency.find')} value={text} onChange={setText} />
      {list}
    </section>
  );
  const card = (
    <div className="emergency-card-slot">
      {chosen ? (
        <EmergencyCardPanel
          key={chosen.id}
          patient={chosen}
          onOpenChart={onOpenChart}
          focusOnReady={chosen.id === patient?.id}
        />
      ) : (
        <p className="card card-body muted">{tr.t('emergency.pick')}</p>
      )}
    </div>
  );

  return (
    <div className="stack">
      <div className="page-header">
        <h1 ref={heading}>{tr.t('emergency.title')}</h1>
        <p className="muted">{tr.t('emergency.subtitle')}</p>
      </div>
      <div className={cardFirst ? 'emergency-layout card-first' : 'emergency-layout'}>
        {cardFirst ? card : picker}
        {cardFirst ? picker : card}
      </div>
    </div>
  );
}
