import { createPortal } from 'react-dom';
import type { Chart, RecordView } from '../../api/types';
import { useTranslator } from '../../i18n';
import { compareByClinicalTimeDesc, isLiveRecord, recordDetails, recordTitle } from '../../records';
import { useCodeCatalog } from '../../shared/CodeCatalog';
import { buildVitalTiles, isStruck, type VitalTileFlag } from '../../shared/recordLists';

export interface PrintViewProps {
  chart: Chart;
  user: string;
  at: string;
}

interface Line {
  key: string;
  text: string;
  flag: boolean;
  unverified: boolean;
}

/** The printed summary of the chart; only this prints, outside the application frame. */
export function PrintView({ chart, user, at }: PrintViewProps) {
  const tr = useTranslator();
  const catalog = useCodeCatalog();
  const header = chart.patient;
  const demographics = header.demographics;
  const live = chart.records.filter((v) => isLiveRecord(v) && !isStruck(v));
  const withDetails = (v: RecordView) => {
    const details = recordDetails(v.record, tr, catalog).join(', ');
    return details === '' ? recordTitle(v.record, tr, catalog) : `${recordTitle(v.record, tr, catalog)} — ${details}`;
  };
  const allergies: Line[] = live
    .filter((v) => v.record.kind === 'allergy')
    .map((v) => ({
      key: v.recordId,
      text: withDetails(v),
      flag: v.record.kind === 'allergy' && v.record.criticality === 'high',
      unverified: !v.signatureValid,
    }));
  const problems: Line[] = live
    .filter((v) => v.record.kind === 'condition' && v.record.clinicalStatus === 'active')
    .sort(compareByClinicalTimeDesc)
    .map((v) => ({
      key: v.recordId,
      text: recordTitle(v.record, tr, catalog),
      flag: false,
      unverified: !v.signatureValid,
    }));
  const medications: Line[] = live
    .filter((v) => v.record.kind === 'medication' && v.record.status === 'active')
    .map((v) => ({
      key: v.recordId,
      text: withDetails(v),
      flag: v.record.kind === 'medication' && v.record.critical,
      unverified: !v.signatureValid,
    }));
  // A tile with two flags (blood pressure, both readings out of range) names them both.
  const flagsOf = (flags: readonly VitalTileFlag[]) =>
    flags.length < 2
      ? ''
      : ` — ${flags.map((f) => `${f.part ?? ''} ${tr.t(f.flag === 'high' ? 'record.high' : 'record.low')}`.trim()).join(', ')}`;
  const vitals: Line[] = buildVitalTiles(chart.records, catalog, tr).map((tile) => ({
    key: tile.key,
    text: `${tile.label}: ${tile.value} (${tr.dateTime(tile.at)})${flagsOf(tile.flags)}`,
    flag: tile.flag !== null,
    unverified: tile.unverified,
  }));
  const mark = ` (${tr.t('record.signatureInvalid')})`;
  const list = (lines: Line[], empty: string) =>
    lines.length === 0 ? (
      <p>{empty}</p>
    ) : (
      <ul>
        {lines.map((line) => (
          <li key={line.key} className={line.flag ? 'print-flag' : undefined}>
            {line.text}
            {line.unverified && mark}
          </li>
        ))}
      </ul>
    );
  const meta = [
    tr.t(`department.${demographics.department}`),
    ...demographics.identifiers.map((i) => `${tr.t(`identifier.${i.system}`)} ${i.value}`),
  ].join(' · ');

  return createPortal(
    <div className="print-only print-view">
      <h1>{tr.t('print.heading')}</h1>
      <p>
        <strong>{header.fullName}</strong>
        {' · '}
        {tr.t('chart.born', { date: tr.date(demographics.birthDate) })}
        {' · '}
        {tr.tp('age.years', header.age)}
        {' · '}
        {tr.t(`sex.${demographics.sex}`)}
        {' · '}
        {header.bloodType !== null ? tr.t('chart.blood', { value: header.bloodType }) : tr.t('chart.bloodUnknown')}
      </p>
      <p className="print-meta">{meta}</p>
      <h2>{tr.t('chart.allergies')}</h2>
      {list(allergies, tr.t('chart.noKnownAllergies'))}
      <h2>{tr.t('chart.activeProblems')}</h2>
      {list(problems, tr.t('common.none'))}
      <h2>{tr.t('chart.currentMedications')}</h2>
      {list(medications, tr.t('common.none'))}
      <h2>{tr.t('chart.latestVitals')}</h2>
      {list(vitals, tr.t('common.none'))}
      <p className="print-confidential">{tr.t('print.confidential', { user, date: tr.dateTime(at) })}</p>
    </div>,
    document.body,
  );
}
