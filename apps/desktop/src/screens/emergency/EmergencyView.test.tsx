import { act, cleanup, fireEvent, screen, within } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { EmergencyCard, PatientQuery } from '../../api/types';
import { commandError, installBridge, removeBridge } from '../../test/bridge';
import {
  allergy,
  condition,
  FULL_CATALOG,
  HEADER,
  medication,
  observation,
  PATIENT_ID,
  triage,
  view,
} from '../../test/chart';
import { page, patient } from '../../test/patients';
import { flush, renderScreen } from '../../test/render';
import { CodeCatalogProvider } from '../../shared/CodeCatalog';
import { EMERGENCY_SEARCH_DELAY_MS, EmergencyView } from './EmergencyView';

// Whole screens render slowly on a busy two-core machine; the first render of a file most of all.
vi.setConfig({ testTimeout: 30_000 });

beforeEach(() => {
  vi.useFakeTimers();
});

afterEach(() => {
  cleanup();
  removeBridge();
  vi.useRealTimers();
});

const EMPTY_CARD: EmergencyCard = {
  patient: HEADER,
  allergies: [],
  criticalMedications: [],
  activeConditions: [],
  latestVitals: [],
  triage: null,
  emergencyContact: null,
  breakGlassActive: false,
};

type Handler = (args: Record<string, unknown>) => unknown;

function show(
  card: Handler,
  initial: { id: string; name: string } | null = null,
  list: Handler = () => page([patient(1)]),
) {
  const bridge = installBridge({ code_catalog: () => FULL_CATALOG, list_patients: list, emergency_card: card });
  const onOpenChart = vi.fn();
  const utils = renderScreen(
    <CodeCatalogProvider>
      <EmergencyView patient={initial} onOpenChart={onOpenChart} />
    </CodeCatalogProvider>,
  );
  const queries = () =>
    bridge.calls.filter((c) => c.command === 'list_patients').map((c) => c.args.query as PatientQuery);
  return { ...utils, bridge, onOpenChart, queries };
}

const wait = async (ms: number) => {
  await act(async () => {
    vi.advanceTimersByTime(ms);
  });
  await flush();
};

describe('EmergencyView search', () => {
  it('searches once 200 ms after the last keystroke, over all departments, 15 at most', async () => {
    const { queries } = show(
      () => EMPTY_CARD,
      null,
      () =>
        page([
          patient(1),
          patient(2, { requiresBreakGlass: true, department: 'surgery', demographicsVerified: false }),
        ]),
    );
    await wait(EMERGENCY_SEARCH_DELAY_MS);
    expect(queries()).toEqual([{ text: null, department: null, onlyMyDepartment: false, cursor: null, limit: 15 }]);
    expect(screen.getByText('Pick a patient from the list on the left.')).toBeTruthy();
    const other = screen.getAllByRole('button', { name: /Patient 2/ })[0]!;
    expect(other.textContent).toContain('Other department');
    expect(other.textContent).toContain('Details unverified');
    const box = screen.getByRole('searchbox', { name: 'Find a patient' });
    fireEvent.change(box, { target: { value: 'Bo' } });
    await wait(100);
    fireEvent.change(box, { target: { value: 'Bond' } });
    await wait(EMERGENCY_SEARCH_DELAY_MS);
    fireEvent.change(box, { target: { value: 'Bond  ' } });
    await wait(EMERGENCY_SEARCH_DELAY_MS);
    expect(queries().map((q) => q.text)).toEqual([null, 'Bond']);
  });
});

describe('EmergencyCardPanel', () => {
  it('opened for a patient loads the card at once and shows each section', async () => {
    const card: EmergencyCard = {
      ...EMPTY_CARD,
      allergies: [view(allergy('Penicillin', 'high'), { signatureValid: false })],
      criticalMedications: [view(medication('Warfarin', { critical: true }))],
      activeConditions: [view(condition('I10'))],
      latestVitals: [view(observation('8867-4', 72, '2026-03-01T08:00:00Z'))],
      triage: view({ ...triage('2026-03-01T08:00:00Z', 'immediate'), mechanism: 'Fall from a ladder' } as never),
      emergencyContact: { name: 'Taras', relationship: 'husband', phone: '+380671112233' },
    };
    const { bridge, onOpenChart } = show(() => card, { id: PATIENT_ID, name: 'Iryna Bondarenko' });
    await flush();
    expect(bridge.calls.find((c) => c.command === 'emergency_card')!.args).toEqual({
      patientId: PATIENT_ID,
      breakGlass: null,
    });
    const article = screen.getByRole('article', { name: 'Iryna Bondarenko' });
    expect(article.querySelector('.blood-huge strong')!.textContent).toBe('A Rh+');
    expect(article.querySelector('.emergency-item.critical')!.textContent).toContain('Not verified!');
    expect(article.querySelector('.emergency-item.warning')!.textContent).toContain('Warfarin 5 mg');
    expect(within(article).getByText('mechanism: Fall from a ladder')).toBeTruthy();
    expect(within(article).getByText('Taras (husband)')).toBeTruthy();
    fireEvent.click(within(article).getByRole('button', { name: 'Open the full chart' }));
    expect(onOpenChart).toHaveBeenCalledWith({ id: PATIENT_ID, name: 'Iryna Bondarenko' });
  });

  it('an empty card says so in every section; unverified demographics withhold the blood type', async () => {
    show(() => ({ ...EMPTY_CARD, patient: { ...HEADER, bloodType: null, demographicsVerified: false } }), {
      id: PATIENT_ID,
      name: 'Iryna Bondarenko',
    });
    await flush();
    const article = screen.getByRole('article');
    expect(within(article).getByText('No known allergies')).toBeTruthy();
    expect(within(article).getAllByText('None')).toHaveLength(4);
    expect(article.querySelector('.blood-huge')!.textContent).toBe('Blood type?Blood type not determined');
    expect(within(article).getByRole('alert').textContent).toMatch(/^The demographics don't match/);
  });

  it('asks for break-glass, and a cancel leaves the error with a Get access button', async () => {
    let calls = 0;
    const { bridge } = show(() => {
      calls += 1;
      if (calls <= 1) throw commandError('break_glass_required');
      return { ...EMPTY_CARD, breakGlassActive: true };
    }, null);
    await wait(EMERGENCY_SEARCH_DELAY_MS);
    fireEvent.click(screen.getByRole('button', { name: /Patient 1/ }));
    await flush();
    const dialog = screen.getByRole('alertdialog');
    expect((within(dialog).getByLabelText('Reason') as HTMLSelectElement).value).toBe('emergencyCare');
    fireEvent.click(within(dialog).getByRole('button', { name: 'Cancel' }));
    expect(screen.getByRole('alert').textContent).toBe(
      'A break-glass justification is required. (code: break_glass_required)',
    );
    fireEvent.click(screen.getByRole('button', { name: 'Get access' }));
    const again = screen.getByRole('alertdialog');
    fireEvent.change(within(again).getByLabelText('Justification'), { target: { value: 'Unconscious in the ER' } });
    fireEvent.click(within(again).getByRole('button', { name: 'Get access' }));
    await flush();
    expect(bridge.calls.filter((c) => c.command === 'emergency_card')[1]!.args.breakGlass).toEqual({
      reason: 'emergencyCare',
      justification: 'Unconscious in the ER',
    });
    expect(screen.getByText('Break-glass access active')).toBeTruthy();
  });

  it('a blood pressure with both readings out of range shows both flags', async () => {
    show(
      () => ({
        ...EMPTY_CARD,
        latestVitals: [
          view(observation('8480-6', 140, '2026-03-01T08:00:00Z')),
          view(observation('8462-4', 20, '2026-03-01T08:00:00Z')),
        ],
      }),
      { id: PATIENT_ID, name: 'Iryna Bondarenko' },
    );
    await flush();
    const tile = screen.getByRole('article').querySelector('.vital-tile')!;
    expect([...tile.querySelectorAll('.badge-warning')].map((b) => b.textContent)).toEqual([
      'SYSAbove reference',
      'DIABelow reference',
    ]);
  });

  it('other failures show with their code', async () => {
    show(
      () => {
        throw commandError('integrity');
      },
      { id: PATIENT_ID, name: 'X' },
    );
    await flush();
    expect(screen.getByRole('alert').textContent).toMatch(/\(code: integrity\)$/);
    expect(screen.queryByRole('button', { name: 'Get access' })).toBeNull();
  });
});

describe('EmergencyView focus and order', () => {
  const before = (a: Element, b: Element) => (a.compareDocumentPosition(b) & Node.DOCUMENT_POSITION_FOLLOWING) !== 0;

  it('opened for a patient leads with that card, which takes the focus once loaded; the picker follows', async () => {
    show(() => EMPTY_CARD, { id: PATIENT_ID, name: 'Iryna Bondarenko' });
    expect(document.activeElement).toBe(screen.getByRole('heading', { level: 1, name: 'Emergency' }));
    await flush();
    await wait(EMERGENCY_SEARCH_DELAY_MS);
    const article = screen.getByRole('article', { name: 'Iryna Bondarenko' });
    expect(document.activeElement).toBe(article);
    const picker = screen.getByRole('region', { name: 'Find a patient' });
    expect(before(article, picker)).toBe(true);
    expect(article.closest('.emergency-layout')!.classList.contains('card-first')).toBe(true);
  });

  it('a card chosen later in the picker leaves the focus on the picker', async () => {
    show(
      () => EMPTY_CARD,
      { id: PATIENT_ID, name: 'Iryna Bondarenko' },
      () => page([patient(1), patient(2)]),
    );
    await flush();
    await wait(EMERGENCY_SEARCH_DELAY_MS);
    const other = screen.getAllByRole('button', { name: /Patient 2/ })[0]!;
    other.focus();
    fireEvent.click(other);
    await flush();
    expect(screen.getByRole('article')).toBeTruthy();
    expect(document.activeElement).toBe(other);
  });

  it('a patient picked with no patient opened, after break-glass, leads the page and is brought into view', async () => {
    const scrolled: Element[] = [];
    const scrollIntoView = vi.fn(function (this: Element) {
      scrolled.push(this);
    });
    Element.prototype.scrollIntoView = scrollIntoView;
    // In one column the card lies below the picker's long list, outside the visible area.
    const rect = vi.spyOn(Element.prototype, 'getBoundingClientRect').mockImplementation(function (this: Element) {
      const top = this.classList.contains('emergency-card') ? 1600 : 0;
      return { top, bottom: top + 900, left: 0, right: 0, width: 0, height: 900, x: 0, y: top } as DOMRect;
    });
    try {
      let calls = 0;
      show(() => {
        calls += 1;
        if (calls <= 1) throw commandError('break_glass_required');
        return { ...EMPTY_CARD, breakGlassActive: true };
      }, null);
      await wait(EMERGENCY_SEARCH_DELAY_MS);
      const picked = screen.getByRole('button', { name: /Patient 1/ });
      picked.focus();
      fireEvent.click(picked);
      await flush();
      const dialog = screen.getByRole('alertdialog');
      fireEvent.change(within(dialog).getByLabelText('Justification'), { target: { value: 'Unconscious in the ER' } });
      fireEvent.click(within(dialog).getByRole('button', { name: 'Get access' }));
      await flush();
      const article = screen.getByRole('article');
      expect(article.closest('.emergency-layout')!.classList.contains('card-first')).toBe(true);
      expect(before(article, screen.getByRole('region', { name: 'Find a patient' }))).toBe(true);
      expect(scrolled.at(-1)).toBe(article);
    } finally {
      rect.mockRestore();
      delete (Element.prototype as { scrollIntoView?: unknown }).scrollIntoView;
    }
  });

  it('opened with no patient leads with the picker and focuses the heading', async () => {
    show(() => EMPTY_CARD, null);
    await wait(EMERGENCY_SEARCH_DELAY_MS);
    expect(document.activeElement).toBe(screen.getByRole('heading', { level: 1, name: 'Emergency' }));
    const picker = screen.getByRole('region', { name: 'Find a patient' });
    expect(before(picker, screen.getByText('Pick a patient from the list on the left.'))).toBe(true);
  });
});
