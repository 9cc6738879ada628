// Orderings and derived lists the chart's sections share: the list order of
// every section, the latest-vitals tiles and the section of each record kind.

import type { CodeCatalog, RecordKind, RecordView } from '../api/types';
import type { IconName } from '../components/Icon';
import { formatMeasurement, type Translator } from '../i18n';
import {
  codingDisplay,
  compareByClinicalTimeDesc,
  compareVerifiedThenNewest,
  findCatalogObservation,
  formatObservationValue,
  isLiveRecord,
  referenceFlag,
  VITAL_ORDER,
  VitalCode,
  type RangeFlag,
} from '../records';

/** The chart's sections in index order; keys 1 to 7 follow this order. */
export const CHART_SECTIONS = [
  'overview',
  'problems',
  'medications',
  'allergies',
  'vitals',
  'notes',
  'encounters',
] as const;
export type ChartSection = (typeof CHART_SECTIONS)[number];

export const SECTION_OF_KIND: Readonly<Record<RecordKind, ChartSection>> = {
  condition: 'problems',
  medication: 'medications',
  allergy: 'allergies',
  observation: 'vitals',
  note: 'notes',
  encounter: 'encounters',
  triage: 'encounters',
};

export const RECORD_KIND_ICON: Readonly<Record<RecordKind, IconName>> = {
  condition: 'stethoscope',
  allergy: 'alertTriangle',
  medication: 'pill',
  observation: 'heartPulse',
  note: 'fileText',
  encounter: 'users',
  triage: 'emergency',
};

export const CONDITION_STATUS_ORDER = { active: 0, remission: 1, resolved: 2 } as const;

/** Struck records: entered in error, or no longer live. */
export function isStruck(view: Pick<RecordView, 'status' | 'live'>): boolean {
  return view.status === 'enteredInError' || view.live === false;
}

/**
 * Live records first, then the key ascending, then newest clinical time;
 * equal views keep their input order.
 */
export function sortRecordViews(views: readonly RecordView[], key?: (view: RecordView) => number): RecordView[] {
  return views
    .map((view, index) => ({ view, index }))
    .sort((a, b) => {
      const live =
        Number(isLiveRecord(b.view) && !isStruck(b.view)) - Number(isLiveRecord(a.view) && !isStruck(a.view));
      if (live !== 0) return live;
      if (key) {
        const byKey = key(a.view) - key(b.view);
        if (byKey !== 0) return byKey;
      }
      const byTime = compareByClinicalTimeDesc(a.view, b.view);
      return byTime !== 0 ? byTime : a.index - b.index;
    })
    .map((entry) => entry.view);
}

/** One range flag of a tile; `part` names the reading it belongs to when a tile shows two. */
export interface VitalTileFlag {
  part: string | null;
  flag: RangeFlag;
}

export interface VitalTile {
  key: string;
  label: string;
  value: string;
  at: string;
  /** The tile's flag: for blood pressure the systolic's, else the diastolic's. */
  flag: RangeFlag | null;
  /**
   * Every flag the tile shows: the one flag, or, for blood pressure with both readings out of
   * range, the systolic's and the diastolic's, each named (a low diastolic never hides behind a
   * high systolic).
   */
  flags: readonly VitalTileFlag[];
  unverified: boolean;
}

function tileFlags(flag: RangeFlag | null): VitalTileFlag[] {
  return flag ? [{ part: null, flag }] : [];
}

/** The latest reading of each vital sign, blood pressure as one tile when both were taken together. */
export function buildVitalTiles(
  records: readonly RecordView[],
  catalog: CodeCatalog | null | undefined,
  tr: Translator,
): VitalTile[] {
  const readings = new Map<string, RecordView>();
  const live = records.filter((view) => view.record.kind === 'observation' && isLiveRecord(view) && !isStruck(view));
  for (const view of [...live].sort(compareVerifiedThenNewest)) {
    const record = view.record;
    if (record.kind !== 'observation') continue;
    if (!readings.has(record.code.code)) readings.set(record.code.code, view);
  }
  const flagOf = (view: RecordView): RangeFlag | null => {
    const record = view.record;
    if (record.kind !== 'observation') return null;
    return referenceFlag(record.value, findCatalogObservation(catalog, record.code.code)?.reference) ?? null;
  };
  const tiles: VitalTile[] = [];
  const sys = readings.get(VitalCode.systolic);
  const dia = readings.get(VitalCode.diastolic);
  let pair = false;
  if (sys && dia && sys.record.kind === 'observation' && dia.record.kind === 'observation') {
    if (sys.record.effectiveAt === dia.record.effectiveAt) {
      pair = true;
      const numbers = `${tr.number(sys.record.value, 0)}/${tr.number(dia.record.value, 0)}`;
      const sysFlag = flagOf(sys);
      const diaFlag = flagOf(dia);
      tiles.push({
        key: 'bp',
        label: tr.t('trend.bloodPressure'),
        value: formatMeasurement(numbers, tr.unit(sys.record.unit), tr.lang),
        at: sys.record.effectiveAt,
        flag: sysFlag ?? diaFlag,
        flags:
          sysFlag && diaFlag
            ? [
                { part: tr.t('trend.sysShort'), flag: sysFlag },
                { part: tr.t('trend.diaShort'), flag: diaFlag },
              ]
            : tileFlags(sysFlag ?? diaFlag),
        unverified: !sys.signatureValid || !dia.signatureValid,
      });
    }
  }
  for (const code of VITAL_ORDER) {
    if (pair && (code === VitalCode.systolic || code === VitalCode.diastolic)) continue;
    const view = readings.get(code);
    if (!view || view.record.kind !== 'observation') continue;
    const row = findCatalogObservation(catalog, code);
    tiles.push({
      key: code,
      label: row ? (tr.lang === 'uk' ? row.uk : row.en) : codingDisplay(view.record.code, tr),
      value: formatObservationValue(view.record, tr, catalog),
      at: view.record.effectiveAt,
      flag: flagOf(view),
      flags: tileFlags(flagOf(view)),
      unverified: !view.signatureValid,
    });
  }
  return tiles;
}
