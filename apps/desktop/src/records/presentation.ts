// What every screen that shows records says about them: list selection and
// merging, clinical time and the orderings built on it, observation series
// and reference flags, the integrity tests of a patient header, codings from
// catalogue rows, and the title and detail texts of a record.

import type {
  CatalogCondition,
  CatalogObservation,
  ClinicalRecord,
  CodeCatalog,
  Coding,
  ObservationRecord,
  PatientHeader,
  RecordKind,
  RecordView,
} from '../api/types';
import { parseTimestamp, type Translator } from '../i18n';

// ---- selection and merging ----

/** The views whose record has that kind, in their order. */
export function recordsOfKind(views: readonly RecordView[], kind: RecordKind): RecordView[] {
  return views.filter((view) => view.record.kind === kind);
}

/** True unless the view says it is no longer live (marked entered in error). */
export function isLiveRecord(view: Pick<RecordView, 'live'> | { live?: boolean }): boolean {
  return view.live !== false;
}

/** A new list with the view in place of the entry of the same record, or appended. */
export function upsertRecordView(list: readonly RecordView[], view: RecordView): RecordView[] {
  const index = list.findIndex((entry) => entry.recordId === view.recordId);
  if (index < 0) return [...list, view];
  const next = list.slice();
  next[index] = view;
  return next;
}

// ---- clinical time ----

function millis(text: string | null | undefined): number {
  if (typeof text !== 'string') return 0;
  const parsed = parseTimestamp(text);
  return Number.isNaN(parsed) ? 0 : parsed;
}

/** The time the record is about, in epoch milliseconds (0 when it does not parse). */
export function clinicalTimeOf(view: Pick<RecordView, 'record' | 'firstRecordedAt'>): number {
  const record = view.record;
  switch (record.kind) {
    case 'observation':
      return millis(record.effectiveAt);
    case 'encounter':
      return millis(record.start);
    case 'triage':
      return millis(record.assessedAt);
    case 'medication':
      // A calendar date: midnight UTC of that day.
      return millis(record.start);
    case 'condition':
      return record.onset ? millis(record.onset) : millis(view.firstRecordedAt);
    case 'allergy':
    case 'note':
      return millis(view.firstRecordedAt);
  }
}

/** Newest clinical time first; equal times keep their order in a stable sort. */
export function compareByClinicalTimeDesc(a: RecordView, b: RecordView): number {
  return clinicalTimeOf(b) - clinicalTimeOf(a);
}

/** Records with a valid signature first, then newest clinical time first. */
export function compareVerifiedThenNewest(a: RecordView, b: RecordView): number {
  if (a.signatureValid !== b.signatureValid) return a.signatureValid ? -1 : 1;
  return compareByClinicalTimeDesc(a, b);
}

// ---- vital signs and observations ----

/** The LOINC codes of the vital signs, by role. */
export const VitalCode = Object.freeze({
  systolic: '8480-6',
  diastolic: '8462-4',
  heartRate: '8867-4',
  respiratoryRate: '9279-1',
  temperature: '8310-5',
  spo2: '59408-5',
  weight: '29463-7',
} as const);
export type VitalCode = (typeof VitalCode)[keyof typeof VitalCode];

/** The order of the vital-signs form and of the latest-vitals tiles. */
export const VITAL_ORDER: readonly VitalCode[] = Object.freeze([
  VitalCode.systolic,
  VitalCode.diastolic,
  VitalCode.heartRate,
  VitalCode.respiratoryRate,
  VitalCode.temperature,
  VitalCode.spo2,
  VitalCode.weight,
]);

export interface SeriesPoint {
  recordId: string;
  /** Epoch milliseconds of `effectiveAt`. */
  at: number;
  value: number;
}

/** Live, verified observations of one code as points, oldest first; unparsable times are dropped. */
export function observationSeries(views: readonly RecordView[], code: string): SeriesPoint[] {
  const points: SeriesPoint[] = [];
  for (const view of views) {
    const record = view.record;
    if (record.kind !== 'observation' || record.code.code !== code) continue;
    if (!isLiveRecord(view) || !view.signatureValid) continue;
    const at = parseTimestamp(record.effectiveAt);
    if (Number.isNaN(at)) continue;
    points.push({ recordId: view.recordId, at, value: record.value });
  }
  return points.sort((a, b) => a.at - b.at);
}

/** The catalogue row of an observation code, or undefined (also without a catalogue). */
export function findCatalogObservation(
  catalog: CodeCatalog | null | undefined,
  code: string,
): CatalogObservation | undefined {
  return catalog?.observations.find((row) => row.code === code);
}

export type RangeFlag = 'low' | 'high';

/** Below or above the reference range; the bounds themselves are within it. */
export function referenceFlag(
  value: number,
  reference: readonly [number, number] | null | undefined,
): RangeFlag | undefined {
  if (!reference) return undefined;
  if (value < reference[0]) return 'low';
  if (value > reference[1]) return 'high';
  return undefined;
}

/** The value with its unit, with the catalogue's decimals when the code is known. */
export function formatObservationValue(
  record: Pick<ObservationRecord, 'code' | 'value' | 'unit'>,
  tr: Translator,
  catalog: CodeCatalog | null | undefined,
): string {
  const row = findCatalogObservation(catalog, record.code.code);
  return tr.measurement(record.value, record.unit, row?.decimals);
}

// ---- patient header ----

export function demographicsUnverified(header: Pick<PatientHeader, 'demographicsVerified'>): boolean {
  return header.demographicsVerified !== true;
}

export function recordsAltered(header: Pick<PatientHeader, 'recordsIntact'>): boolean {
  return header.recordsIntact !== true;
}

// ---- codings ----

export function loincCodingOf(row: Pick<CatalogObservation, 'code' | 'uk' | 'en'>): Coding {
  return { system: 'loinc', code: row.code, display: row.uk, displayEn: row.en };
}

export function icd10CodingOf(row: Pick<CatalogCondition, 'code' | 'uk' | 'en'>): Coding {
  return { system: 'icd10', code: row.code, display: row.uk, displayEn: row.en };
}

export function codingDisplay(coding: Pick<Coding, 'display' | 'displayEn'>, tr: Translator): string {
  return tr.lang === 'uk' ? coding.display : coding.displayEn;
}

// ---- record texts ----

/** The one-line title of a record in the current language. */
export function recordTitle(record: ClinicalRecord, tr: Translator, catalog: CodeCatalog | null | undefined): string {
  switch (record.kind) {
    case 'condition':
      return `${codingDisplay(record.code, tr)} (${record.code.code})`;
    case 'allergy':
      return record.substance;
    case 'medication':
      return `${record.name} ${record.dose}`;
    case 'observation':
      return `${codingDisplay(record.code, tr)}: ${formatObservationValue(record, tr, catalog)}`;
    case 'note':
      return record.title;
    case 'encounter':
      return record.reason;
    case 'triage':
      return `${tr.t(`triage.${record.category}`)}: ${record.chiefComplaint}`;
  }
}

function period(tr: Translator, start: string, end: string | null, format: (text: string) => string): string {
  return end
    ? tr.t('record.period', { start: format(start), end: format(end) })
    : tr.t('record.since', { date: format(start) });
}

/** The detail texts of a record, empty ones left out; callers join them with " · ". */
export function recordDetails(
  record: ClinicalRecord,
  tr: Translator,
  catalog: CodeCatalog | null | undefined,
): string[] {
  const parts: Array<string | null | undefined | false> = [];
  switch (record.kind) {
    case 'condition':
      parts.push(
        tr.t(`conditionStatus.${record.clinicalStatus}`),
        record.severity && tr.t(`severity.${record.severity}`),
        record.onset && tr.t('record.onset', { date: tr.date(record.onset) }),
        record.note,
      );
      break;
    case 'allergy':
      parts.push(
        tr.t(`allergyCategory.${record.category}`),
        tr.t(`criticality.${record.criticality}`),
        record.severity && tr.t(`severity.${record.severity}`),
        record.reaction && tr.t('record.reaction', { text: record.reaction }),
      );
      break;
    case 'medication':
      parts.push(
        tr.t(`route.${record.route}`),
        record.frequency,
        tr.t(`medicationStatus.${record.status}`),
        period(tr, record.start, record.end, tr.date),
        record.indication && tr.t('record.indication', { text: record.indication }),
      );
      break;
    case 'observation': {
      const row = findCatalogObservation(catalog, record.code.code);
      parts.push(tr.dateTime(record.effectiveAt));
      if (row?.reference) {
        parts.push(
          tr.t('record.reference', {
            min: tr.number(row.reference[0], row.decimals),
            max: tr.number(row.reference[1], row.decimals),
          }),
        );
      }
      break;
    }
    case 'note':
      parts.push(tr.t(`noteType.${record.noteType}`));
      break;
    case 'encounter':
      parts.push(
        tr.t(`encounterClass.${record.class}`),
        tr.t(`department.${record.department}`),
        period(tr, record.start, record.end, tr.dateTime),
      );
      break;
    case 'triage':
      parts.push(
        tr.dateTime(record.assessedAt),
        record.mechanism && tr.t('record.mechanism', { text: record.mechanism }),
      );
      break;
  }
  return parts.filter((part): part is string => typeof part === 'string' && part !== '');
}
