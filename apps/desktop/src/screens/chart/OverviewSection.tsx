import { useCallback, type ReactNode } from 'react';
import { backendApi } from '../../api/client';
import type { Chart, PatientSummary, RecordView } from '../../api/types';
import { useCommandResource } from '../../app/useCommandResource';
import { SignatureStatus } from '../../components/badges';
import { Icon, type IconName } from '../../components/Icon';
import { LoadingState } from '../../components/LoadingState';
import { errorMessage, useTranslator } from '../../i18n';
import { compareByClinicalTimeDesc, isLiveRecord, recordTitle } from '../../records';
import { useCodeCatalog } from '../../shared/CodeCatalog';
import { VitalTiles } from '../../shared/RecordCard';
import { buildVitalTiles, isStruck, sortRecordViews, type ChartSection } from '../../shared/recordLists';
import { ErrorLine } from '../../components/ErrorLine';

export interface PatientSummaryCardProps {
  patientId: string;
  records: readonly RecordView[];
  refreshKey: number;
  onOpenSource: (recordId: string) => void;
}

/** The back end's rule-based summary with links to the records it rests on. */
export function PatientSummaryCard({ patientId, records, refreshKey, onOpenSource }: PatientSummaryCardProps) {
  const tr = useTranslator();
  const catalog = useCodeCatalog();
  const lang = tr.lang;
  const load = useCallback(() => backendApi.patientSummary(patientId, lang), [patientId, lang]);
  const summary = useCommandResource<PatientSummary>(['summary', patientId, lang, refreshKey].join(':'), load);

  const sourceTitle = (id: string) => {
    const found = records.find((view) => view.recordId === id);
    return found ? recordTitle(found.record, tr, catalog) : tr.t('chart.sourceMissing');
  };

  let body: ReactNode;
  if (summary.status === 'loading') body = <LoadingState label={tr.t('summary.loading')} />;
  else if (summary.status === 'error')
    body = <ErrorLine text={`${tr.t('summary.failed')} ${errorMessage(tr, summary.error)}`} />;
  else if (summary.data.sections.length === 0) body = <p className="empty">{tr.t('summary.empty')}</p>;
  else
    body = (
      <>
        {summary.data.sections.map((section) => (
          <div className="summary-section" key={section.kind}>
            <h3>{section.title}</h3>
            <ul className="summary-items">
              {section.items.map((item, index) => (
                <li key={index} className={`summary-item sev-${item.severity}`}>
                  {item.severity === 'warning' && (
                    <Icon name="alertTriangle" size={16} className="sev-icon" label={tr.t('itemSeverity.warning')} />
                  )}
                  {item.severity === 'critical' && (
                    <Icon name="alertOctagon" size={16} className="sev-icon" label={tr.t('itemSeverity.critical')} />
                  )}
                  <span>{item.text}</span>
                  {item.sources.length > 0 && (
                    <span role="group" aria-label={tr.t('summary.sources')}>
                      {item.sources.map((id, n) => {
                        const title = sourceTitle(id);
                        const name = tr.t('summary.source', { n: n + 1, title });
                        return (
                          <button
                            key={`${id}-${n}`}
                            type="button"
                            className="source-link"
                            title={name}
                            aria-label={name}
                            onClick={() => onOpenSource(id)}
                          >
                            [{n + 1}]
                          </button>
                        );
                      })}
                    </span>
                  )}
                </li>
              ))}
            </ul>
          </div>
        ))}
        <p className="summary-disclaimer">
          <Icon name="info" size={14} /> {summary.data.disclaimer}
        </p>
      </>
    );

  return (
    <section className="card summary">
      <div className="card-header">
        <h2 className="card-title">
          <Icon name="fileText" />
          {tr.t('summary.title')}
        </h2>
        {summary.status === 'ready' && (
          <span className="badge badge-ai">{tr.t('summary.engine', { engine: summary.data.engine })}</span>
        )}
        <button
          type="button"
          className="icon-btn"
          title={tr.t('common.refresh')}
          aria-label={tr.t('common.refresh')}
          onClick={summary.reload}
        >
          <Icon name="refresh" />
        </button>
      </div>
      <div className="card-body stack-s">{body}</div>
    </section>
  );
}

function FactCard({
  icon,
  title,
  onViewAll,
  children,
}: {
  icon: IconName;
  title: string;
  onViewAll?: () => void;
  children: ReactNode;
}) {
  const tr = useTranslator();
  return (
    <div className="card card-body stack-s">
      <div className="row">
        <h2 className="card-title">
          <Icon name={icon} />
          {title}
        </h2>
        {onViewAll && (
          <button type="button" className="btn btn-ghost btn-sm" onClick={onViewAll}>
            {tr.t('chart.viewAll')}
          </button>
        )}
      </div>
      {children}
    </div>
  );
}

function FactList({ views }: { views: readonly RecordView[] }) {
  const tr = useTranslator();
  const catalog = useCodeCatalog();
  if (views.length === 0) return <p className="empty">{tr.t('common.none')}</p>;
  return (
    <ul className="fact-list">
      {views.map((view) => (
        <li key={view.recordId}>
          {recordTitle(view.record, tr, catalog)}
          {!view.signatureValid && (
            <>
              {' '}
              <SignatureStatus valid={false} />
            </>
          )}
        </li>
      ))}
    </ul>
  );
}

export interface OverviewSectionProps {
  chart: Chart;
  summaryKey: number;
  onOpenSource: (recordId: string) => void;
  onTab: (section: ChartSection) => void;
}

const liveOnly = (view: RecordView) => isLiveRecord(view) && !isStruck(view);

export function OverviewSection({ chart, summaryKey, onOpenSource, onTab }: OverviewSectionProps) {
  const tr = useTranslator();
  const catalog = useCodeCatalog();
  const records = chart.records;
  const problems = records
    .filter((v) => liveOnly(v) && v.record.kind === 'condition' && v.record.clinicalStatus === 'active')
    .sort(compareByClinicalTimeDesc);
  const medications = sortRecordViews(
    records.filter((v) => liveOnly(v) && v.record.kind === 'medication' && v.record.status === 'active'),
    (v) => (v.record.kind === 'medication' && v.record.critical ? 0 : 1),
  );
  const demographics = chart.patient.demographics;
  const address = demographics.address
    ? [demographics.address.street, demographics.address.city, demographics.address.oblast]
        .filter((p) => p !== '')
        .join(', ')
    : '';
  const contact = demographics.emergencyContact;

  return (
    <div className="overview-grid">
      <PatientSummaryCard
        patientId={chart.patient.id}
        records={records}
        refreshKey={summaryKey}
        onOpenSource={onOpenSource}
      />
      <div className="stack">
        <FactCard icon="heartPulse" title={tr.t('chart.latestVitals')} onViewAll={() => onTab('vitals')}>
          <VitalTiles tiles={buildVitalTiles(records, catalog, tr)} />
        </FactCard>
        <FactCard icon="stethoscope" title={tr.t('chart.activeProblems')} onViewAll={() => onTab('problems')}>
          <FactList views={problems} />
        </FactCard>
        <FactCard icon="pill" title={tr.t('chart.currentMedications')} onViewAll={() => onTab('medications')}>
          <FactList views={medications} />
        </FactCard>
        <FactCard icon="user" title={tr.t('chart.patientDetails')}>
          <dl className="kv">
            {demographics.identifiers.map((identifier, index) => (
              <div key={`${identifier.system}-${index}`}>
                <dt>{tr.t(`identifier.${identifier.system}`)}</dt>
                <dd className="num">{identifier.value}</dd>
              </div>
            ))}
            {demographics.phone && (
              <div>
                <dt>{tr.t('chart.phone')}</dt>
                <dd>{demographics.phone}</dd>
              </div>
            )}
            {demographics.address && (
              <div>
                <dt>{tr.t('chart.address')}</dt>
                <dd>{address}</dd>
              </div>
            )}
            {contact && (
              <div>
                <dt>{tr.t('emergency.contact')}</dt>
                <dd>
                  {tr.t('chart.contact', {
                    name: contact.name,
                    relationship: contact.relationship,
                    phone: contact.phone,
                  })}
                </dd>
              </div>
            )}
          </dl>
        </FactCard>
      </div>
    </div>
  );
}
