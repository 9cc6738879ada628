// The arithmetic of the flowsheet and the trend chart: day keys, readings of
// a day with their out-of-range scores, and the value axis.

import type { Translator } from '../../i18n';
import { referenceFlag, type RangeFlag, type SeriesPoint } from '../../records';

export const FLOWSHEET_DAYS = 6;
export const RESULTS_PAGE_SIZE = 20;

export interface TrendSeries {
  id: string;
  label: string;
  shortLabel?: string;
  reference: readonly [number, number] | null;
  points: readonly SeriesPoint[];
}

export interface FlowsheetRow {
  key: string;
  title: string;
  ucum: string;
  decimals: number;
  lab: boolean;
  series: readonly TrendSeries[];
}

export interface ReadingValue {
  value: number;
  flag: RangeFlag | null;
}

export interface FlowsheetReading {
  at: number;
  values: ReadingValue[];
  flagged: boolean;
  low: number;
  high: number;
}

const pad2 = (n: number) => String(n).padStart(2, '0');

/** The local calendar date of a time: "2026-03-07". */
export function localDayKey(at: number): string {
  const date = new Date(at);
  return `${String(date.getFullYear()).padStart(4, '0')}-${pad2(date.getMonth() + 1)}-${pad2(date.getDate())}`;
}

/** One reading of a row at a time: per series its value or none, with flags and out-of-range scores. */
export function flowsheetReading(
  row: Pick<FlowsheetRow, 'series'>,
  at: number,
  points: ReadonlyArray<SeriesPoint | null | undefined>,
): FlowsheetReading {
  let low = 0;
  let high = 0;
  const values = row.series.map((series, i) => {
    const point = points[i];
    if (!point) return { value: Number.NaN, flag: null };
    const range = series.reference;
    if (range) {
      const width = range[1] - range[0] > 0 ? range[1] - range[0] : 1;
      low = Math.max(low, Math.max(0, range[0] - point.value) / width);
      high = Math.max(high, Math.max(0, point.value - range[1]) / width);
    }
    return { value: point.value, flag: referenceFlag(point.value, range) ?? null };
  });
  return { at, values, flagged: values.some((v) => v.flag !== null), low, high };
}

/** The readings of a row on one local day, ascending by time. */
export function flowsheetReadingsOfDay(row: Pick<FlowsheetRow, 'series'>, day: string): FlowsheetReading[] {
  const times = new Set<number>();
  for (const series of row.series) for (const p of series.points) if (localDayKey(p.at) === day) times.add(p.at);
  const readings: FlowsheetReading[] = [];
  for (const at of [...times].sort((a, b) => a - b)) {
    const atTime = row.series.map((series) => series.points.filter((p) => p.at === at));
    if (atTime.every((list) => list.length === 1)) {
      readings.push(
        flowsheetReading(
          row,
          at,
          atTime.map((list) => list[0]),
        ),
      );
      continue;
    }
    atTime.forEach((list, i) => {
      for (const point of list) {
        readings.push(
          flowsheetReading(
            row,
            at,
            row.series.map((_, j) => (j === i ? point : null)),
          ),
        );
      }
    });
  }
  return readings;
}

export interface FlowsheetCell {
  latest: FlowsheetReading;
  more: number;
  flagged: boolean;
  earlier: FlowsheetReading[];
}

/** The cell of a row and a day, or null when nothing was measured that day. */
export function flowsheetCell(row: Pick<FlowsheetRow, 'series'>, day: string): FlowsheetCell | null {
  const readings = flowsheetReadingsOfDay(row, day);
  const latest = readings[readings.length - 1];
  if (!latest) return null;
  const worst = (score: (r: FlowsheetReading) => number) => {
    let best = latest;
    for (let i = readings.length - 1; i >= 0; i--) {
      const reading = readings[i]!;
      if (score(reading) > score(best)) best = reading;
    }
    return best;
  };
  const earlier: FlowsheetReading[] = [];
  for (const reading of [worst((r) => r.low), worst((r) => r.high)]) {
    if (reading !== latest && !earlier.includes(reading)) earlier.push(reading);
  }
  earlier.sort((a, b) => a.at - b.at);
  return { latest, more: readings.length - 1, flagged: readings.some((r) => r.flagged), earlier };
}

/** The step of an axis over a span: 1, 2 or 5 times a power of ten, about a quarter of the span. */
export function niceStep(span: number): number {
  const t = span / 4;
  const p = 10 ** Math.floor(Math.log10(t));
  const r = t / p;
  return p * (r <= 1 ? 1 : r <= 2 ? 2 : r <= 5 ? 5 : 10);
}

export interface ValueScale {
  min: number;
  max: number;
  step: number;
  ticks: number[];
  decimals: number;
}

/** The value axis over the values and the reference range. */
export function valueScale(values: readonly number[], reference: readonly [number, number] | null): ValueScale {
  const all = reference ? [...values, reference[0], reference[1]] : [...values];
  let lo = Math.min(...all);
  let hi = Math.max(...all);
  if (lo === hi) {
    lo -= 1;
    hi += 1;
  }
  const pad = 0.08 * (hi - lo);
  const step = niceStep(hi - lo + 2 * pad);
  const min = Math.floor((lo - pad) / step) * step;
  const max = Math.ceil((hi + pad) / step) * step;
  const ticks: number[] = [];
  for (let i = 0; i < 50; i++) {
    const tick = min + i * step;
    if (tick > max + step / 2) break;
    ticks.push(Math.round(tick * 1e6) / 1e6);
  }
  return { min, max, step, ticks, decimals: Math.min(2, Math.max(0, -Math.floor(Math.log10(step)))) };
}

/** "↑ Above reference", "↓ Below reference" or "". */
export function flagText(tr: Translator, flag: RangeFlag | null | undefined): string {
  if (flag === 'high') return `↑ ${tr.t('record.high')}`;
  if (flag === 'low') return `↓ ${tr.t('record.low')}`;
  return '';
}
