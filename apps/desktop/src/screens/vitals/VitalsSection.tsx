import { Fragment, useId, useLayoutEffect, useRef, useState, type ReactNode } from 'react';
import type { CodeCatalog, ObservationRecord, RecordView } from '../../api/types';
import { useNow } from '../../app/useNow';
import { CheckboxField, SelectField } from '../../components/fields';
import { Icon } from '../../components/Icon';
import { useTranslator, type Translator } from '../../i18n';
import { compareByClinicalTimeDesc, isLiveRecord, observationSeries, VitalCode } from '../../records';
import { useCodeCatalog } from '../../shared/CodeCatalog';
import { RecordCard, useRecordCardContext } from '../../shared/RecordCard';
import { isStruck } from '../../shared/recordLists';
import {
  FLOWSHEET_DAYS,
  flowsheetCell,
  localDayKey,
  RESULTS_PAGE_SIZE,
  type FlowsheetReading,
  type FlowsheetRow,
} from './flowsheet';
import { RenderErrorBoundary, Sparkline, TrendChart } from './TrendChart';

type Observation = RecordView & { record: ObservationRecord };

function observationsOf(records: readonly RecordView[]): Observation[] {
  return records.filter((v): v is Observation => v.record.kind === 'observation');
}

const liveOnly = (v: RecordView) => isLiveRecord(v) && !isStruck(v);

/** The codes of the live observations: catalogue order first, then the others as text. */
export function presentCodes(records: readonly RecordView[], catalog: CodeCatalog | null): string[] {
  const codes = new Set(
    observationsOf(records)
      .filter(liveOnly)
      .map((v) => v.record.code.code),
  );
  const order = (catalog?.observations ?? []).map((row) => row.code);
  const known = order.filter((code) => codes.has(code));
  const others = [...codes].filter((code) => !order.includes(code)).sort();
  return [...known, ...others];
}

function codeName(code: string, records: readonly Observation[], catalog: CodeCatalog | null, tr: Translator): string {
  const row = catalog?.observations.find((r) => r.code === code);
  if (row) return tr.lang === 'uk' ? row.uk : row.en;
  const first = records.find((v) => v.record.code.code === code);
  if (first) return tr.lang === 'uk' ? first.record.code.display : first.record.code.displayEn;
  return code;
}

/** The rows of the flowsheet: blood pressure first, then every other code with a verified reading. */
export function buildFlowsheetRows(
  records: readonly RecordView[],
  catalog: CodeCatalog | null,
  tr: Translator,
): FlowsheetRow[] {
  const observations = observationsOf(records);
  const verified = new Set(observations.filter((v) => liveOnly(v) && v.signatureValid).map((v) => v.record.code.code));
  const rowOf = (code: string) => catalog?.observations.find((r) => r.code === code);
  const firstOf = (code: string) => observations.find((v) => v.record.code.code === code);
  const rows: FlowsheetRow[] = [];
  if (verified.has(VitalCode.systolic) || verified.has(VitalCode.diastolic)) {
    rows.push({
      key: 'bp',
      title: tr.t('trend.bloodPressure'),
      ucum: firstOf(VitalCode.systolic)?.record.unit ?? firstOf(VitalCode.diastolic)?.record.unit ?? 'mm[Hg]',
      decimals: 0,
      lab: false,
      series: [
        {
          id: VitalCode.systolic,
          label: tr.t('form.systolic'),
          shortLabel: tr.t('trend.sysShort'),
          reference: rowOf(VitalCode.systolic)?.reference ?? null,
          points: observationSeries(records, VitalCode.systolic),
        },
        {
          id: VitalCode.diastolic,
          label: tr.t('form.diastolic'),
          shortLabel: tr.t('trend.diaShort'),
          reference: rowOf(VitalCode.diastolic)?.reference ?? null,
          points: observationSeries(records, VitalCode.diastolic),
        },
      ],
    });
  }
  for (const code of presentCodes(records, catalog)) {
    if (code === VitalCode.systolic || code === VitalCode.diastolic || !verified.has(code)) continue;
    const row = rowOf(code);
    const first = firstOf(code);
    const title = codeName(code, observations, catalog, tr);
    rows.push({
      key: code,
      title,
      ucum: row?.unit ?? first?.record.unit ?? '',
      decimals: row?.decimals ?? 1,
      lab: (row?.category ?? first?.record.category) === 'laboratory',
      series: [{ id: code, label: title, reference: row?.reference ?? null, points: observationSeries(records, code) }],
    });
  }
  return rows;
}

function ReadingValues({ row, reading }: { row: FlowsheetRow; reading: FlowsheetReading }) {
  const tr = useTranslator();
  return (
    <>
      {reading.values.map((v, i) => (
        <Fragment key={i}>
          {i > 0 && '/'}
          {v.flag ? (
            <span className={`flag-${v.flag}`}>
              {tr.number(v.value, row.decimals)}
              <Icon
                name={v.flag === 'high' ? 'arrowUp' : 'arrowDown'}
                size={12}
                label={tr.t(v.flag === 'high' ? 'record.high' : 'record.low')}
              />
            </span>
          ) : Number.isNaN(v.value) ? (
            '—'
          ) : (
            tr.number(v.value, row.decimals)
          )}
        </Fragment>
      ))}
    </>
  );
}

function hhmm(at: number): string {
  const date = new Date(at);
  return `${String(date.getHours()).padStart(2, '0')}:${String(date.getMinutes()).padStart(2, '0')}`;
}

/**
 * A box that scrolls sideways and shows it: `data-more` names the sides ("left", "right") where
 * more of its content lies, and while more lies to the right a fade marked `data-scroll-cue` covers
 * the right edge, since an overlay scroll bar shows only under the pointer and a column cut at the
 * edge reads as a different value.
 */
export function SideScroll({ children }: { children: ReactNode }) {
  const box = useRef<HTMLDivElement>(null);
  const [more, setMore] = useState('');
  useLayoutEffect(() => {
    const node = box.current;
    if (!node) return;
    const measure = () => {
      const left = node.scrollLeft > 1;
      const right = node.scrollLeft + node.clientWidth < node.scrollWidth - 1;
      setMore([left ? 'left' : '', right ? 'right' : ''].filter((side) => side !== '').join(' '));
    };
    measure();
    node.addEventListener('scroll', measure, { passive: true });
    window.addEventListener('resize', measure);
    // The content changes width too: a row opens its chart, a filter hides rows.
    const observer = typeof ResizeObserver === 'undefined' ? null : new ResizeObserver(measure);
    observer?.observe(node);
    if (node.firstElementChild) observer?.observe(node.firstElementChild);
    return () => {
      node.removeEventListener('scroll', measure);
      window.removeEventListener('resize', measure);
      observer?.disconnect();
    };
  }, []);
  return (
    <div className="side-scroll" data-more={more === '' ? undefined : more}>
      <div className="table-scroll" ref={box}>
        {children}
      </div>
      {more.includes('right') && <div className="side-scroll-cue" data-scroll-cue="" aria-hidden="true" />}
    </div>
  );
}

/** The day-by-day table of vital signs and laboratory values. */
export function Flowsheet({ rows }: { rows: readonly FlowsheetRow[] }) {
  const tr = useTranslator();
  const now = useNow(60_000);
  const prefix = useId();
  const [open, setOpen] = useState<string | null>(null);
  const [outOfRange, setOutOfRange] = useState(false);
  if (rows.length === 0) return null;

  const today = localDayKey(now.getTime());
  const days = [...new Set(rows.flatMap((r) => r.series.flatMap((s) => s.points.map((p) => localDayKey(p.at)))))]
    .sort()
    .reverse()
    .slice(0, FLOWSHEET_DAYS);
  const shown = outOfRange
    ? rows.filter((r) => r.series.every((s) => s.reference === null) || days.some((d) => flowsheetCell(r, d)?.flagged))
    : rows;
  const weekday = new Intl.DateTimeFormat(tr.locale, { weekday: 'short' });
  const dayLabel = (day: string) => {
    const [y, m, d] = day.split('-').map(Number) as [number, number, number];
    const noon = new Date(y, m - 1, d, 12, 0, 0);
    return { date: tr.date(day).slice(0, 5), sub: day === today ? tr.t('flow.today') : weekday.format(noon) };
  };
  const columns = 3 + days.length;

  const rowLines = (row: FlowsheetRow): ReactNode => {
    const chartId = `${prefix}-chart-${row.key}`;
    const isOpen = open === row.key;
    const one = row.series.length === 1 ? row.series[0]! : null;
    const unit = tr.unit(row.ucum);
    const subtitle = one?.reference
      ? `${unit} · ${tr.t('flow.range', { low: tr.number(one.reference[0], row.decimals), high: tr.number(one.reference[1], row.decimals) })}`
      : unit;
    let change: ReactNode = null;
    if (one && one.points.length >= 2) {
      const a = one.points[one.points.length - 2]!;
      const b = one.points[one.points.length - 1]!;
      const diff = b.value - a.value;
      const sign = diff > 0 ? '+' : diff < 0 ? '\u2212' : '±';
      change = (
        <>
          {sign}
          {tr.number(Math.abs(diff), row.decimals)}
          <small className="flow-change">{tr.t('flow.since', { date: tr.dayMonth(a.at) })}</small>
        </>
      );
    }
    return (
      <Fragment key={row.key}>
        <tr className={isOpen ? 'flow-row open' : 'flow-row'}>
          <th scope="row">
            <button
              type="button"
              className="flow-name link-button"
              aria-expanded={isOpen}
              aria-controls={chartId}
              onClick={() => setOpen(isOpen ? null : row.key)}
            >
              {row.title}
            </button>
            <small className="muted">{subtitle}</small>
          </th>
          <td>{row.series[0] && <Sparkline series={row.series[0]} />}</td>
          <td className="num">{change}</td>
          {days.map((day) => {
            const cell = flowsheetCell(row, day);
            if (!cell)
              return (
                <td key={day} className="flow-none muted">
                  ·
                </td>
              );
            return (
              <td key={day} className={cell.flagged ? 'num flow-value flagged' : 'num flow-value'}>
                <ReadingValues row={row} reading={cell.latest} />
                {cell.more > 0 && (
                  <sup className="flow-more-count" title={tr.t('flow.moreReadings', { count: cell.more })}>
                    +{cell.more}
                  </sup>
                )}
                {cell.earlier.map((reading) => (
                  <div className="flow-earlier" key={reading.at}>
                    <ReadingValues row={row} reading={reading} /> {hhmm(reading.at)}
                  </div>
                ))}
              </td>
            );
          })}
        </tr>
        {isOpen && (
          <tr className="flow-more" id={chartId}>
            <td colSpan={columns}>
              <RenderErrorBoundary fallback={<p className="muted">{tr.t('trend.unavailable')}</p>}>
                <TrendChart title={row.title} series={row.series} ucum={row.ucum} decimals={row.decimals} />
              </RenderErrorBoundary>
            </td>
          </tr>
        )}
      </Fragment>
    );
  };

  const groups: Array<[string, FlowsheetRow[]]> = [
    [tr.t('observationCategory.vitalSign'), shown.filter((r) => !r.lab)],
    [tr.t('observationCategory.laboratory'), shown.filter((r) => r.lab)],
  ];

  return (
    <div className="card flow">
      <div className="flow-bar row">
        <CheckboxField label={tr.t('flow.outOfRange')} checked={outOfRange} onChange={setOutOfRange} />
        <span className="muted">{tr.t('flow.hint')}</span>
      </div>
      {shown.length === 0 ? (
        <p className="muted">{tr.t('flow.allNormal')}</p>
      ) : (
        <SideScroll>
          <table className="table flow-table">
            <caption className="sr-only">{tr.t('flow.label')}</caption>
            <thead>
              <tr>
                <th scope="col">{tr.t('vitals.filter')}</th>
                <th scope="col">{tr.t('flow.trend')}</th>
                <th scope="col">{tr.t('flow.change')}</th>
                {days.map((day) => {
                  const label = dayLabel(day);
                  return (
                    <th scope="col" key={day} className="num">
                      {label.date}
                      <small className="flow-day">{label.sub}</small>
                    </th>
                  );
                })}
              </tr>
            </thead>
            {groups
              .filter(([, list]) => list.length > 0)
              .map(([name, list]) => (
                <tbody key={name}>
                  <tr className="flow-group">
                    <th colSpan={columns} scope="colgroup">
                      {name}
                    </th>
                  </tr>
                  {list.map(rowLines)}
                </tbody>
              ))}
          </table>
        </SideScroll>
      )}
    </div>
  );
}

/** The vitals section: add buttons, the flowsheet and every observation with a filter. */
export function VitalsSection({ records, actions }: { records: readonly RecordView[]; actions?: ReactNode }) {
  const tr = useTranslator();
  const catalog = useCodeCatalog();
  const context = useRecordCardContext();
  const [filter, setFilter] = useState('');
  const [showAll, setShowAll] = useState(false);
  const observations = observationsOf(records);
  const codes = presentCodes(records, catalog);
  const rows = buildFlowsheetRows(records, catalog, tr);

  const matching = observations
    .filter((v) => filter === '' || v.record.code.code === filter)
    .map((view, index) => ({ view, index }))
    .sort((a, b) => compareByClinicalTimeDesc(a.view, b.view) || a.index - b.index)
    .map((entry) => entry.view);
  let shown: RecordView[] = showAll ? matching : matching.slice(0, RESULTS_PAGE_SIZE);
  const highlighted = context?.highlight
    ? observations.find((v) => v.recordId === context.highlight?.recordId)
    : undefined;
  if (highlighted && !shown.includes(highlighted)) {
    shown = [...shown, highlighted]
      .map((view, index) => ({ view, index }))
      .sort((a, b) => compareByClinicalTimeDesc(a.view, b.view) || a.index - b.index)
      .map((entry) => entry.view);
  }

  return (
    <div className="stack">
      {actions && <div className="row">{actions}</div>}
      {observations.length === 0 && <p className="card card-body muted">{tr.t('vitals.none')}</p>}
      <Flowsheet rows={rows} />
      <section className="card" aria-label={tr.t('vitals.results')}>
        <div className="card-header">
          <h2 className="card-title">
            <Icon name="flask" />
            {tr.t('vitals.results')}
          </h2>
          <SelectField
            label={tr.t('vitals.filter')}
            value={filter}
            placeholder={tr.t('vitals.allCodes')}
            options={codes.map((code) => ({ value: code, label: codeName(code, observations, catalog, tr) }))}
            onChange={(value) => {
              setFilter(value);
              setShowAll(false);
            }}
          />
        </div>
        <div className="record-list">
          {shown.length === 0 ? (
            <p className="empty">{tr.t('chart.empty')}</p>
          ) : (
            shown.map((view) => <RecordCard key={view.recordId} view={view} />)
          )}
        </div>
        {!showAll && matching.length > RESULTS_PAGE_SIZE && (
          <button type="button" className="btn btn-ghost" onClick={() => setShowAll(true)}>
            {`${tr.t('common.showAll')} (${matching.length})`}
          </button>
        )}
      </section>
    </div>
  );
}
