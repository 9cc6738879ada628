import type { Chart, RecordView } from '../../api/types';
import { useNow } from '../../app/useNow';
import { SignatureStatus, TriageBadge } from '../../components/badges';
import { Icon } from '../../components/Icon';
import { inclusiveDayCount, useTranslator } from '../../i18n';
import { compareVerifiedThenNewest, demographicsUnverified, isLiveRecord, recordsAltered } from '../../records';
import { isStruck } from '../../shared/recordLists';
import { useViewFocus } from '../../components/viewFocus';

export interface PatientBannerProps {
  chart: Chart;
  canExport: boolean;
  onBack: () => void;
  onEmergency: () => void;
  onExport: () => void;
  onPrint: () => void;
}

const liveOnly = (v: RecordView) => isLiveRecord(v) && !isStruck(v);

/** The chart's head: crumbs, name and badges, facts, warnings, actions and the critical line. */
export function PatientBanner({ chart, canExport, onBack, onEmergency, onExport, onPrint }: PatientBannerProps) {
  const tr = useTranslator();
  // The chart's heading takes the focus when the chart opens.
  const heading = useViewFocus<HTMLHeadingElement>();
  const now = useNow(60_000);
  const header = chart.patient;
  const demographics = header.demographics;
  const live = chart.records.filter(liveOnly);
  const department = tr.t(`department.${demographics.department}`);

  const triage = live.filter((v) => v.record.kind === 'triage').sort(compareVerifiedThenNewest)[0];
  const admission = live
    .filter((v) => v.record.kind === 'encounter' && v.record.class === 'inpatient' && v.record.end === null)
    .sort(compareVerifiedThenNewest)[0];
  const admissionDay =
    admission && admission.record.kind === 'encounter' ? inclusiveDayCount(admission.record.start, now) : null;
  const identifier = demographics.identifiers.find((i) => i.system === 'internal') ?? demographics.identifiers[0];
  const blocked = demographicsUnverified(header) || recordsAltered(header);

  const allergies = live
    .map((view, index) => ({ view, index }))
    .filter((e) => e.view.record.kind === 'allergy')
    .sort((a, b) => {
      const high = (v: RecordView) => (v.record.kind === 'allergy' && v.record.criticality === 'high' ? 0 : 1);
      return high(a.view) - high(b.view) || a.index - b.index;
    })
    .map((e) => e.view);
  const criticalMeds = live.filter(
    (v) => v.record.kind === 'medication' && v.record.critical && v.record.status === 'active',
  );
  const unverified = <Icon name="alertTriangle" size={14} label={tr.t('record.signatureInvalid')} />;

  return (
    <header className="patient-banner">
      <div className="crumbs">
        <button type="button" className="link-button" aria-label={tr.t('chart.back')} onClick={onBack}>
          {tr.t('nav.patients')}
        </button>
        <span aria-hidden="true"> / </span>
        <span>{department}</span>
      </div>
      <div className="row name-row">
        <h1 ref={heading}>{header.fullName}</h1>
        {chart.breakGlassActive && (
          <span className="badge badge-danger">
            <Icon name="key" size={14} />
            {tr.t('breakGlass.active')}
          </span>
        )}
        {triage && triage.record.kind === 'triage' && (
          <>
            <TriageBadge category={triage.record.category} />
            {!triage.signatureValid && <SignatureStatus valid={false} />}
          </>
        )}
      </div>
      <dl className="facts">
        <div>
          <dt>{tr.t('chart.factAge')}</dt>
          <dd>{tr.tp('age.years', header.age)}</dd>
        </div>
        <div>
          <dt>{tr.t('chart.factSex')}</dt>
          <dd>{tr.t(`sex.${demographics.sex}`)}</dd>
        </div>
        <div>
          <dt>{tr.t('chart.factBorn')}</dt>
          <dd>{tr.date(demographics.birthDate)}</dd>
        </div>
        <div>
          <dt>{tr.t('chart.factDepartment')}</dt>
          <dd>{department}</dd>
        </div>
        <div>
          <dt>{tr.t('chart.factBlood')}</dt>
          {header.bloodType !== null ? (
            <dd>{header.bloodType}</dd>
          ) : (
            <dd className="fact-missing">{tr.t('chart.factNotRecorded')}</dd>
          )}
        </div>
        {admission && admission.record.kind === 'encounter' && admissionDay !== null && (
          <div>
            <dt>{tr.t('chart.factAdmission')}</dt>
            <dd>
              {tr.t('chart.admissionDay', { date: tr.date(admission.record.start).slice(0, 5), day: admissionDay })}
              {!admission.signatureValid && (
                <>
                  {' '}
                  <SignatureStatus valid={false} />
                </>
              )}
            </dd>
          </div>
        )}
        {identifier && (
          <div>
            <dt>{tr.t(`identifier.${identifier.system}`)}</dt>
            <dd className="num">{identifier.value}</dd>
          </div>
        )}
      </dl>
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
      <div className="m-acts">
        <button type="button" className="m-act m-act-danger" onClick={onEmergency}>
          <Icon name="emergency" />
          {tr.t('chart.emergencyCard')}
        </button>
        {canExport && (
          <>
            <button
              type="button"
              className="m-act"
              onClick={onExport}
              disabled={blocked}
              title={blocked ? tr.t('chart.exportBlocked') : undefined}
            >
              <Icon name="download" />
              {tr.t('chart.exportFhir')}
            </button>
            <button
              type="button"
              className="m-act"
              onClick={onPrint}
              disabled={blocked}
              title={blocked ? tr.t('chart.exportBlocked') : undefined}
            >
              <Icon name="printer" />
              {tr.t('chart.print')}
            </button>
          </>
        )}
      </div>
      <div className="crit-line" role="group" aria-label={`${tr.t('chart.allergies')}, ${tr.t('chart.criticalMeds')}`}>
        {allergies.length === 0 ? (
          <span className="chip chip-neutral">{tr.t('chart.noKnownAllergies')}</span>
        ) : (
          allergies.map((v) =>
            v.record.kind === 'allergy' ? (
              <span className="chip chip-allergy" key={v.recordId}>
                <Icon
                  name={v.record.criticality === 'high' ? 'alertOctagon' : 'alertTriangle'}
                  size={14}
                  label={`${tr.t('chart.allergies')}: ${tr.t(`criticality.${v.record.criticality}`)}`}
                />
                {v.record.substance}
                {!v.signatureValid && unverified}
              </span>
            ) : null,
          )
        )}
        {criticalMeds.map((v) =>
          v.record.kind === 'medication' ? (
            <span className="chip chip-med" key={v.recordId}>
              <Icon name="pill" size={14} label={tr.t('chart.criticalMeds')} />
              {v.record.name}
              {!v.signatureValid && unverified}
            </span>
          ) : null,
        )}
      </div>
    </header>
  );
}
