import { Component, useId, useRef, useState, type KeyboardEvent, type PointerEvent, type ReactNode } from 'react';
import { Icon } from '../../components/Icon';
import { useTranslator } from '../../i18n';
import { referenceFlag } from '../../records';
import { flagText, valueScale, type TrendSeries } from './flowsheet';

const WIDTH = 440;
const HEIGHT = 200;
const TOP = 14;
const LEFT = 46;
const PLOT_W = 320;
const PLOT_H = 160;
const BOTTOM = TOP + PLOT_H;
const HALF_DAY = 43_200_000;

const f1 = (n: number) => n.toFixed(1);

/** A small line of a series' points, hidden from assistive technology. */
export function Sparkline({ series }: { series: TrendSeries }) {
  const points = series.points;
  if (points.length < 2) return null;
  const t0 = points[0]!.at;
  const t1 = points[points.length - 1]!.at;
  const values = points.map((p) => p.value);
  const lo = Math.min(...values);
  const hi = Math.max(...values);
  const xy = points.map((p) => ({
    x: t1 === t0 ? 36 : 2 + (68 * (p.at - t0)) / (t1 - t0),
    y: hi === lo ? 10 : 17 - (14 * (p.value - lo)) / (hi - lo),
  }));
  const last = xy[xy.length - 1]!;
  return (
    <svg className="spark" width={72} height={20} viewBox="0 0 72 20" aria-hidden="true" focusable="false">
      <polyline points={xy.map((p) => `${f1(p.x)},${f1(p.y)}`).join(' ')} />
      <circle cx={last.x} cy={last.y} r={2} />
    </svg>
  );
}

export interface TooltipRow {
  seriesClass: string;
  label: string;
  value: string;
  flag: string;
}

/** The box beside the crosshair with the values at the selected time. */
export function TrendTooltip({ x, title, rows }: { x: number; title: string; rows: readonly TooltipRow[] }) {
  const n = Math.max(title.length, ...rows.map((row) => `${row.label}: ${row.value} ${row.flag}`.length));
  const width = Math.min(432, 28 + 6.9 * n);
  const height = 30 + 18 * rows.length;
  let left = x + 12 + width > 438 ? x - 12 - width : x + 12;
  left = Math.min(Math.max(left, 2), WIDTH - width - 2);
  return (
    <g className="trend-tip" transform={`translate(${f1(left)},${TOP})`}>
      <rect className="trend-tip-box" rx={6} width={width} height={height} />
      <text className="trend-tip-title" x={10} y={17}>
        {title}
      </text>
      {rows.map((row, i) => (
        <g key={i} transform={`translate(10,${36 + 18 * i})`}>
          <circle className={row.seriesClass} cx={4} cy={-4} r={4} />
          <text className="trend-tip-text" x={14}>
            {row.label}: <tspan className="trend-tip-value">{row.value}</tspan>
            {row.flag !== '' && <tspan className="trend-tip-flag"> {row.flag}</tspan>}
          </text>
        </g>
      ))}
    </g>
  );
}

export interface TrendChartProps {
  title: string;
  series: readonly TrendSeries[];
  ucum: string;
  decimals: number;
}

/** A line chart of one row over all time, with a table view of the same points. */
export function TrendChart({ title, series, ucum, decimals }: TrendChartProps) {
  const tr = useTranslator();
  const titleId = useId();
  const keysId = useId();
  const svg = useRef<SVGSVGElement>(null);
  const [mode, setMode] = useState<'chart' | 'table'>('chart');
  const [selected, setSelected] = useState<number | null>(null);

  const times = [...new Set(series.flatMap((s) => s.points.map((p) => p.at)))].sort((a, b) => a - b);
  const unit = tr.unit(ucum);
  const num = (v: number) => tr.number(v, decimals);

  if (times.length === 0) {
    return (
      <section className="card card-body trend" aria-labelledby={titleId}>
        <h3 id={titleId}>{title}</h3>
        <p className="muted">{tr.t('vitals.none')}</p>
      </section>
    );
  }

  const first = times[0]!;
  const last = times[times.length - 1]!;
  const start = first === last ? first - HALF_DAY : first;
  const end = first === last ? last + HALF_DAY : last;
  const x = (t: number) => LEFT + (PLOT_W * (t - start)) / (end - start);
  const allValues = series.flatMap((s) => s.points.map((p) => p.value));
  const only = series.length === 1 ? series[0]! : null;
  const scale = valueScale(allValues, only?.reference ?? null);
  const y = (v: number) => TOP + PLOT_H * (1 - (v - scale.min) / (scale.max - scale.min));

  const lastPoint = (s: TrendSeries) => s.points[s.points.length - 1];
  const flagOf = (s: TrendSeries, value: number) => referenceFlag(value, s.reference) ?? null;
  const firstFlagged = series
    .map((s) => {
      const p = lastPoint(s);
      return p ? flagOf(s, p.value) : null;
    })
    .find((flag) => flag !== null);
  const pointAt = (s: TrendSeries, t: number) => s.points.find((p) => p.at === t);

  const select = (index: number) => setSelected(times[Math.max(0, Math.min(times.length - 1, index))]!);
  const selectedIndex = selected === null ? -1 : times.indexOf(selected);

  const onPointerMove = (event: PointerEvent<SVGRectElement>) => {
    const box = svg.current?.getBoundingClientRect();
    if (!box || box.width === 0) return;
    const vx = ((event.clientX - box.left) / box.width) * WIDTH;
    let best = 0;
    for (let i = 1; i < times.length; i++) {
      if (Math.abs(x(times[i]!) - vx) < Math.abs(x(times[best]!) - vx)) best = i;
    }
    setSelected(times[best]!);
  };

  const onKeyDown = (event: KeyboardEvent<SVGSVGElement>) => {
    const from = selectedIndex < 0 ? times.length - 1 : selectedIndex;
    switch (event.key) {
      case 'ArrowRight':
        select(selectedIndex < 0 ? from : from + 1);
        break;
      case 'ArrowLeft':
        select(selectedIndex < 0 ? from : from - 1);
        break;
      case 'Home':
        select(0);
        break;
      case 'End':
        select(times.length - 1);
        break;
      case 'Escape':
        setSelected(null);
        break;
      default:
        return;
    }
    event.preventDefault();
  };

  // End labels in ascending y, each at least 13 below the one before.
  const endLabels = series
    .map((s, i) => {
      const p = lastPoint(s);
      return p
        ? { i, x: x(p.at) + 9, y: y(p.value) + 4, text: `${s.shortLabel ? `${s.shortLabel} ` : ''}${num(p.value)}` }
        : null;
    })
    .filter((label): label is NonNullable<typeof label> => label !== null)
    .sort((a, b) => a.y - b.y);
  for (let i = 1; i < endLabels.length; i++) {
    endLabels[i]!.y = Math.max(endLabels[i]!.y, endLabels[i - 1]!.y + 13);
  }

  const ariaLabel = `${title}: ${tr.tp('trend.points', times.length)}, ${tr.dayMonth(first)} – ${tr.dayMonth(last)}`;
  const live =
    selected === null
      ? ''
      : [
          tr.dateTime(new Date(selected).toISOString()),
          ...series.flatMap((s) => {
            const p = pointAt(s, selected);
            return p
              ? [`${s.label}: ${tr.measurement(p.value, ucum, decimals)} ${flagText(tr, flagOf(s, p.value))}`.trim()]
              : [];
          }),
        ].join(', ');

  let band: ReactNode = null;
  if (only?.reference) {
    const top = y(only.reference[1]);
    const height = Math.max(0, y(only.reference[0]) - top);
    band = (
      <>
        <rect className="trend-band" x={LEFT} y={top} width={PLOT_W} height={height} />
        {height >= 16 && (
          <text className="trend-band-label" x={52} y={top + 12}>
            {tr.t('trend.referenceBand')}
          </text>
        )}
      </>
    );
  }

  return (
    <section className="card card-body trend" aria-labelledby={titleId}>
      <div className="trend-head">
        <h3 id={titleId}>{title}</h3>
        <span className="trend-latest num" aria-label={tr.t('trend.latest')}>
          {series
            .map((s) => {
              const p = lastPoint(s);
              return p ? num(p.value) : '—';
            })
            .join(' / ')}
          {unit !== '' && (
            <>
              {' '}
              <small>{unit}</small>
            </>
          )}
          {firstFlagged && (
            <span className="badge badge-warning trend-flag">
              <Icon name={firstFlagged === 'high' ? 'arrowUp' : 'arrowDown'} size={14} />
              {tr.t(firstFlagged === 'high' ? 'record.high' : 'record.low')}
            </span>
          )}
        </span>
        <div role="group" aria-label={title} className="row">
          <button type="button" className="btn btn-sm" aria-pressed={mode === 'chart'} onClick={() => setMode('chart')}>
            <Icon name="chart" />
            {tr.t('trend.chart')}
          </button>
          <button type="button" className="btn btn-sm" aria-pressed={mode === 'table'} onClick={() => setMode('table')}>
            <Icon name="table" />
            {tr.t('trend.table')}
          </button>
        </div>
      </div>
      {series.length > 1 && (
        <div className="legend">
          {series.map((s, i) => (
            <span key={s.id}>
              <span className={`legend-key series-${i + 1}`} aria-hidden="true" /> {s.label}
            </span>
          ))}
        </div>
      )}
      {mode === 'table' ? (
        <table className="table trend-table">
          <caption className="sr-only">{title}</caption>
          <thead>
            <tr>
              <th scope="col">{tr.t('trend.time')}</th>
              {series.map((s) => (
                <th scope="col" key={s.id}>
                  {unit !== '' ? `${s.label}, ${unit}` : s.label}
                </th>
              ))}
            </tr>
          </thead>
          <tbody>
            {[...times].reverse().map((t) => (
              <tr key={t}>
                <td>{tr.dateTime(new Date(t).toISOString())}</td>
                {series.map((s) => {
                  const p = pointAt(s, t);
                  const flag = p ? flagText(tr, flagOf(s, p.value)) : '';
                  return (
                    <td key={s.id} className="num">
                      {p ? num(p.value) : '—'}
                      {flag !== '' && (
                        <>
                          {' '}
                          <span className="flag-text">{flag}</span>
                        </>
                      )}
                    </td>
                  );
                })}
              </tr>
            ))}
          </tbody>
        </table>
      ) : (
        <>
          <svg
            ref={svg}
            className="trend-plot"
            viewBox={`0 0 ${WIDTH} ${HEIGHT}`}
            role="img"
            tabIndex={0}
            aria-label={ariaLabel}
            aria-describedby={keysId}
            onFocus={() => {
              if (selected === null) setSelected(last);
            }}
            onBlur={() => setSelected(null)}
            onKeyDown={onKeyDown}
          >
            {band}
            {scale.ticks.map((tick) => (
              <g key={tick}>
                <line className="trend-grid" x1={LEFT} x2={LEFT + PLOT_W} y1={y(tick)} y2={y(tick)} />
                <text className="trend-axis-label" x={38} y={y(tick) + 4} textAnchor="end">
                  {tr.number(tick, scale.decimals)}
                </text>
              </g>
            ))}
            <line className="trend-baseline" x1={LEFT} x2={LEFT + PLOT_W} y1={BOTTOM} y2={BOTTOM} />
            <text
              className="trend-axis-label"
              x={x(first)}
              y={194}
              textAnchor={times.length === 1 ? 'middle' : 'start'}
            >
              {tr.dayMonth(first)}
            </text>
            {last !== first && (
              <text className="trend-axis-label" x={x(last)} y={194} textAnchor="end">
                {tr.dayMonth(last)}
              </text>
            )}
            {selected !== null && (
              <line className="trend-crosshair" x1={x(selected)} x2={x(selected)} y1={TOP} y2={BOTTOM} />
            )}
            {series.map((s, i) => (
              <g key={s.id} className={`series-${i + 1}`}>
                {s.points.length > 1 && (
                  <path
                    className="trend-line"
                    d={`M${f1(x(s.points[0]!.at))} ${f1(y(s.points[0]!.value))}${s.points
                      .slice(1)
                      .map((p) => ` L${f1(x(p.at))} ${f1(y(p.value))}`)
                      .join('')}`}
                  />
                )}
                {s.points.map((p) => (
                  <circle
                    key={`${p.recordId}-${p.at}`}
                    className="trend-dot"
                    cx={x(p.at)}
                    cy={y(p.value)}
                    r={p.at === selected ? 6 : 4}
                  />
                ))}
              </g>
            ))}
            {endLabels.map((label) => (
              <text key={label.i} className={`trend-end-label series-${label.i + 1}`} x={label.x} y={label.y}>
                {label.text}
              </text>
            ))}
            {selected !== null && (
              <TrendTooltip
                x={x(selected)}
                title={tr.dateTime(new Date(selected).toISOString())}
                rows={series.map((s, i) => {
                  const p = pointAt(s, selected);
                  return {
                    seriesClass: `series-${i + 1}`,
                    label: s.shortLabel ?? s.label,
                    value: p ? tr.measurement(p.value, ucum, decimals) : '—',
                    flag: p ? flagText(tr, flagOf(s, p.value)) : '',
                  };
                })}
              />
            )}
            <rect
              className="trend-hit"
              x={38}
              y={0}
              width={336}
              height={HEIGHT}
              onPointerMove={onPointerMove}
              onPointerLeave={() => setSelected(null)}
            />
          </svg>
          <p id={keysId} className="sr-only">
            {tr.t('trend.keyboard')}
          </p>
          <div className="sr-only" aria-live="polite">
            {live}
          </div>
        </>
      )}
    </section>
  );
}

/** Shows its fallback in place of children that failed to render. */
export class RenderErrorBoundary extends Component<{ fallback: ReactNode; children?: ReactNode }, { failed: boolean }> {
  override state = { failed: false };

  static getDerivedStateFromError(): { failed: boolean } {
    return { failed: true };
  }

  override render() {
    return this.state.failed ? this.props.fallback : this.props.children;
  }
}
