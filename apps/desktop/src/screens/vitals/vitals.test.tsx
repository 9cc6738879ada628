import { cleanup, fireEvent, screen, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { RecordView } from '../../api/types';
import { getTranslator } from '../../i18n';
import { installBridge, removeBridge } from '../../test/bridge';
import { FULL_CATALOG, observation, view } from '../../test/chart';
import { flush, renderScreen } from '../../test/render';
import { RecordCardContext } from '../../shared/RecordCard';
import { CodeCatalogProvider } from '../../shared/CodeCatalog';
import { flowsheetCell, niceStep, valueScale, type TrendSeries } from './flowsheet';
import { TrendChart } from './TrendChart';
import { buildFlowsheetRows, VitalsSection } from './VitalsSection';

// Whole screens render slowly on a busy two-core machine; the first render of a file most of all.
vi.setConfig({ testTimeout: 30_000 });

const ORIGINAL_TZ = process.env.TZ;

beforeEach(() => {
  process.env.TZ = 'UTC';
  vi.useFakeTimers({ toFake: ['Date'] });
  vi.setSystemTime(new Date('2026-03-21T12:00:00Z'));
});

afterEach(() => {
  cleanup();
  removeBridge();
  vi.useRealTimers();
  process.env.TZ = ORIGINAL_TZ;
});

const en = getTranslator('en');

describe('value axis', () => {
  it.each([
    [[120, 135], null, 115, 140, 5, 0],
    [[120, 135], [90, 129], 80, 140, 20, 0],
    [[36.6], null, 35, 38, 1, 0],
  ] as const)('values %j with range %j run from %d to %d in steps of %d', (values, range, min, max, step, decimals) => {
    const scale = valueScale(values, range);
    expect([scale.min, scale.max, scale.step, scale.decimals]).toEqual([min, max, step, decimals]);
    expect(scale.ticks[0]).toBe(min);
    expect(scale.ticks[scale.ticks.length - 1]).toBe(max);
  });

  it('steps are 1, 2, 5 or 10 times a power of ten', () => {
    expect([niceStep(4), niceStep(6), niceStep(18), niceStep(30), niceStep(0.4)]).toEqual([1, 2, 5, 10, 0.1]);
  });
});

function show(records: RecordView[], highlight: string | null = null) {
  installBridge({ code_catalog: () => FULL_CATALOG });
  return renderScreen(
    <CodeCatalogProvider>
      <RecordCardContext.Provider
        value={{
          canWrite: () => false,
          amend: vi.fn(),
          markError: vi.fn(),
          history: vi.fn(),
          highlight: highlight ? { recordId: highlight, seq: 1 } : null,
        }}
      >
        <VitalsSection records={records} />
      </RecordCardContext.Provider>
    </CodeCatalogProvider>,
  );
}

const dayHeads = () => [...document.querySelectorAll('th:has(> .flow-day)')].map((th) => th.firstChild?.textContent);
const rowOf = (title: string) =>
  [...document.querySelectorAll('tr.flow-row')].find((tr) => tr.querySelector('.flow-name')?.textContent === title) as
    HTMLTableRowElement | undefined;

describe('Flowsheet', () => {
  it('has one column per day that holds readings, newest first', async () => {
    show([
      view(observation('8867-4', 70, '2026-03-01T08:00:00Z')),
      view(observation('8867-4', 75, '2026-03-05T08:00:00Z')),
      view(observation('8867-4', 80, '2026-03-20T08:00:00Z')),
    ]);
    await flush();
    expect(dayHeads()).toEqual(['20/03', '05/03', '01/03']);
    expect(rowOf('Heart rate')!.querySelector('.flow-change')!.parentElement!.textContent).toBe('+5since 05/03');
  });

  it('a systolic without a diastolic at that time shows a dash in its place', async () => {
    show([view(observation('8480-6', 120, '2026-03-20T08:00:00Z'))]);
    await flush();
    expect(rowOf('Blood pressure')!.querySelector('.flow-value')!.textContent).toBe('120/—');
  });

  it('shows the latest reading of a day with the count and the worst earlier one', async () => {
    const records = [
      view(observation('8867-4', 70, '2026-03-20T08:00:00Z')),
      view(observation('8867-4', 130, '2026-03-20T14:00:00Z')),
      view(observation('8867-4', 80, '2026-03-20T20:00:00Z')),
    ];
    const [row] = buildFlowsheetRows(records, FULL_CATALOG, en);
    const cell = flowsheetCell(row!, '2026-03-20')!;
    expect([cell.latest.values[0]!.value, cell.more, cell.flagged]).toEqual([80, 2, true]);
    expect(cell.earlier.map((r) => r.values[0]!.value)).toEqual([130]);
    show(records);
    await flush();
    const value = rowOf('Heart rate')!.querySelector('.flow-value')!;
    expect(value.className).toContain('flagged');
    expect(value.querySelector('.flow-more-count')!.textContent).toBe('+2');
    expect(value.querySelector('.flow-earlier')!.textContent).toBe('130 14:00');
  });

  it('drops a row whose only verified reading was entered in error, and its filter option', async () => {
    show([
      view(observation('8867-4', 70, '2026-03-20T08:00:00Z'), { status: 'enteredInError', live: false }),
      view(observation('8310-5', 36.6, '2026-03-20T08:00:00Z')),
    ]);
    await flush();
    expect(rowOf('Heart rate')).toBeUndefined();
    const filter = screen.getByLabelText('Measurement') as HTMLSelectElement;
    expect([...filter.options].map((o) => o.textContent)).toEqual(['All measurements', 'Body temperature']);
  });

  it('out of range only keeps flagged rows and rows without a range', async () => {
    show([
      view(observation('8867-4', 70, '2026-03-20T08:00:00Z')),
      view(observation('29463-7', 70, '2026-03-20T08:00:00Z')),
      view(observation('8310-5', 39.2, '2026-03-20T08:00:00Z')),
    ]);
    await flush();
    fireEvent.click(screen.getByLabelText('Out of range only'));
    expect([...document.querySelectorAll('.flow-name')].map((b) => b.textContent)).toEqual([
      'Body temperature',
      'Body weight',
    ]);
  });

  it('the scrolling box says on which side more columns lie, as it scrolls and as it resizes', async () => {
    show([view(observation('8867-4', 70, '2026-03-01T08:00:00Z'))]);
    await flush();
    const frame = document.querySelector('.side-scroll') as HTMLElement;
    const box = frame.querySelector('.table-scroll') as HTMLElement;
    expect(box.querySelector('table.flow-table')).toBeTruthy();
    // The cue at the right edge is an element of its own, hidden from assistive technology.
    const cue = () => frame.querySelector(':scope > [data-scroll-cue]');
    // Everything fits: no cue.
    expect(frame.hasAttribute('data-more')).toBe(false);
    expect(cue()).toBeNull();
    let left = 0;
    let width = 900;
    Object.defineProperty(box, 'scrollWidth', { configurable: true, get: () => 900 });
    Object.defineProperty(box, 'clientWidth', { configurable: true, get: () => width });
    Object.defineProperty(box, 'scrollLeft', { configurable: true, get: () => left });
    width = 600;
    fireEvent(window, new Event('resize'));
    expect(frame.getAttribute('data-more')).toBe('right');
    expect(cue()?.getAttribute('aria-hidden')).toBe('true');
    left = 150;
    fireEvent.scroll(box);
    expect(frame.getAttribute('data-more')).toBe('left right');
    expect(cue()).not.toBeNull();
    left = 300;
    fireEvent.scroll(box);
    expect(frame.getAttribute('data-more')).toBe('left');
    expect(cue()).toBeNull();
    width = 900;
    left = 0;
    fireEvent(window, new Event('resize'));
    expect(frame.hasAttribute('data-more')).toBe(false);
  });

  it('a row opens its trend chart and closes again', async () => {
    show([
      view(observation('8867-4', 70, '2026-03-19T08:00:00Z')),
      view(observation('8867-4', 75, '2026-03-20T08:00:00Z')),
    ]);
    await flush();
    const name = screen.getByRole('button', { name: 'Heart rate' });
    fireEvent.click(name);
    expect(name.getAttribute('aria-expanded')).toBe('true');
    expect(screen.getByRole('img', { name: 'Heart rate: 2 measurements, 19/03 – 20/03' })).toBeTruthy();
    fireEvent.click(name);
    expect(screen.queryByRole('img', { name: /^Heart rate:/ })).toBeNull();
  });

  it('lists 20 results with Show all, and adds a highlighted one beyond them', async () => {
    const records = Array.from({ length: 25 }, (_, i) =>
      view(observation('8867-4', 60 + i, `2026-03-${String(i + 1).padStart(2, '0')}T08:00:00Z`)),
    );
    show(records, records[0]!.recordId);
    await flush();
    const results = screen.getByRole('region', { name: 'All results' });
    expect(results.querySelectorAll('article')).toHaveLength(21);
    expect(results.querySelector('article:last-of-type')?.id).toBe(`record-${records[0]!.recordId}`);
    fireEvent.click(within(results).getByRole('button', { name: 'Show all (25)' }));
    expect(results.querySelectorAll('article')).toHaveLength(25);
  });
});

describe('TrendChart', () => {
  const series = (points: Array<[string, number]>, reference: [number, number] | null = [60, 100]): TrendSeries => ({
    id: '8867-4',
    label: 'Heart rate',
    reference,
    points: points.map(([at, value], i) => ({ recordId: `p${i}`, at: Date.parse(at), value })),
  });
  const showChart = (s: TrendSeries[]) =>
    renderScreen(<TrendChart title="Heart rate" series={s} ucum="/min" decimals={0} />);

  it('one measurement spans 12 hours either side, centres its date and draws only the dot', () => {
    showChart([series([['2026-03-20T08:00:00Z', 72]])]);
    const svg = screen.getByRole('img');
    expect(svg.querySelector('.trend-line')).toBeNull();
    expect(svg.querySelectorAll('.trend-dot')).toHaveLength(1);
    expect(svg.querySelector('.trend-dot')!.getAttribute('cx')).toBe('206');
    const label = [...svg.querySelectorAll('text')].find((t) => t.getAttribute('y') === '194')!;
    expect(label.getAttribute('text-anchor')).toBe('middle');
  });

  it('selects the earlier time when the pointer is exactly midway, and moves with the arrow keys', () => {
    showChart([
      series([
        ['2026-03-19T08:00:00Z', 70],
        ['2026-03-20T08:00:00Z', 80],
      ]),
    ]);
    const svg = screen.getByRole('img');
    svg.getBoundingClientRect = () => ({
      left: 0,
      width: 440,
      top: 0,
      height: 200,
      right: 440,
      bottom: 200,
      x: 0,
      y: 0,
      toJSON: () => ({}),
    });
    fireEvent.pointerMove(svg.querySelector('.trend-hit')!, { clientX: 206 });
    const radii = () => [...svg.querySelectorAll('.trend-dot')].map((c) => c.getAttribute('r'));
    expect(radii()).toEqual(['6', '4']);
    fireEvent.keyDown(svg, { key: 'ArrowRight' });
    expect(radii()).toEqual(['4', '6']);
    expect(svg.querySelector('.trend-line')!.getAttribute('d')).toMatch(/^M46\.0 [\d.]+ L366\.0 [\d.]+$/);
    fireEvent.keyDown(svg, { key: 'Escape' });
    expect(svg.querySelector('.trend-crosshair')).toBeNull();
  });

  it('leaves out the band label when the band is under 16 high', () => {
    showChart([
      series(
        [
          ['2026-03-19T08:00:00Z', 20],
          ['2026-03-20T08:00:00Z', 300],
        ],
        [60, 62],
      ),
    ]);
    const svg = screen.getByRole('img');
    expect(svg.querySelector('.trend-band')).toBeTruthy();
    expect(svg.querySelector('.trend-band-label')).toBeNull();
  });

  it('the table lists every time newest first with its flag', () => {
    showChart([
      series([
        ['2026-03-19T08:00:00Z', 70],
        ['2026-03-20T08:00:00Z', 120],
      ]),
    ]);
    fireEvent.click(screen.getByRole('button', { name: 'Table' }));
    const rows = [...document.querySelectorAll('.trend-table tbody tr')].map((tr) => tr.lastElementChild!.textContent);
    expect(rows).toEqual(['120 ↑ Above reference', '70']);
  });
});
