import { act, cleanup, fireEvent, screen, within } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import type { SessionInfo, SyncStatus } from '../api/types';
import { commandError, deferred, installBridge, removeBridge } from '../test/bridge';
import { chartOf } from '../test/chart';
import { SESSION } from '../test/fixtures';
import { page, patient } from '../test/patients';
import { flush, renderScreen } from '../test/render';
import { AppShell } from './AppShell';
import { PATIENT_SEARCH_DELAY_MS } from './PatientListPage';

afterEach(() => {
  cleanup();
  vi.useRealTimers();
  removeBridge();
});

const LOCAL: SyncStatus = {
  mode: 'localOnly',
  transports: [
    { kind: 'lan', state: { type: 'planned' } },
    { kind: 'bluetoothMesh', state: { type: 'planned' } },
    { kind: 'cloudRelay', state: { type: 'planned' } },
  ],
  pendingOutbound: 0,
};
const ADMIN: SessionInfo = {
  ...SESSION,
  user: { ...SESSION.user, displayName: 'Admin Demo', role: 'admin', department: null },
  permissions: { ...SESSION.permissions, readClinical: false, viewAudit: true, manageVault: true, writableKinds: [] },
};

function show(
  session: SessionInfo = SESSION,
  handlers: Record<string, (args: Record<string, unknown>) => unknown> = {},
  language: 'en' | 'uk' = 'en',
) {
  const bridge = installBridge({
    sync_status: () => LOCAL,
    code_catalog: () => ({ conditions: [], observations: [] }),
    update_status: () => ({
      version: '0.2.0',
      channel: 'stable',
      autoCheck: true,
      lastCheckedAt: null,
      lastError: null,
      available: null,
      installError: null,
    }),
    list_patients: () => page([patient(1, { fullName: 'Бондаренко Ірина' })]),
    open_chart: (args) => chartOf([], {}, { id: args.patientId as string, fullName: 'Бондаренко Ірина' }),
    patient_summary: () => ({ engine: 'rules', language: 'en', sections: [], disclaimer: '' }),
    ...handlers,
  });
  const utils = renderScreen(<AppShell />, { session, language });
  return { ...utils, bridge };
}

const nav = () => within(document.querySelector('nav.topnav') as HTMLElement);
const paletteBox = () => screen.getByRole('combobox', { name: 'Search everywhere' });
const navLabels = () =>
  nav()
    .getAllByRole('button')
    .map((b) => b.firstChild!.textContent);
const current = () =>
  nav()
    .getAllByRole('button')
    .find((b) => b.getAttribute('aria-current') === 'page')?.firstChild?.textContent;
const pill = () => document.querySelector('button.pill') as HTMLButtonElement;
function press(init: KeyboardEventInit, target: EventTarget = document.body): KeyboardEvent {
  const event = new KeyboardEvent('keydown', { bubbles: true, cancelable: true, ...init });
  act(() => {
    target.dispatchEvent(event);
  });
  return event;
}

describe('AppShell frame', () => {
  it('offers the navigation the permissions allow, and calls update_status only for manageVault', async () => {
    const doctor = show();
    await flush();
    expect(screen.getByRole('navigation', { name: 'Main navigation' })).toBeTruthy();
    expect(navLabels()).toEqual(['Patients', 'Emergency', 'Settings']);
    expect(doctor.bridge.count('update_status')).toBe(0);
    expect(doctor.bridge.count('sync_status')).toBe(1);
    expect(doctor.bridge.count('code_catalog')).toBe(1);
    cleanup();
    const admin = show(ADMIN);
    await flush();
    expect(navLabels()).toEqual(['Patients', 'Audit log', 'Settings']);
    expect(admin.bridge.count('update_status')).toBe(1);
  });

  it('shows the user chip, the search box and the local network pill', async () => {
    show();
    await flush();
    const chip = screen.getByRole('group', { name: 'Olena Kovalenko, Doctor' });
    expect([...chip.children].map((c) => c.textContent)).toEqual(['Olena Kovalenko', 'Doctor · Emergency department']);
    // The role and the department are apart, so a narrow bar can keep the role and drop the department.
    expect(chip.children[1]!.firstChild!.textContent).toBe('Doctor');
    expect(chip.querySelector('.user-dept')!.textContent).toBe(' · Emergency department');
    const search = document.querySelector('.search-box')!;
    expect(search.getAttribute('aria-keyshortcuts')).toBe('Control+K');
    expect(search.textContent).toBe('Patient, section or actionCtrl K');
    expect(pill().textContent).toBe('Offline · local mode');
    expect(pill().title).toBe('Network status');
    expect(
      screen.getByRole('button', { name: 'Halvorium: Patients' }).querySelector('svg')!.getAttribute('aria-hidden'),
    ).toBe('true');
  });

  it('counts the peers of a mesh and draws the network icon', async () => {
    const mesh: SyncStatus = {
      mode: 'mesh',
      transports: [
        { kind: 'lan', state: { type: 'connected', peers: 2 } },
        { kind: 'bluetoothMesh', state: { type: 'connected', peers: 1 } },
        { kind: 'cloudRelay', state: { type: 'offline' } },
      ],
      pendingOutbound: 0,
    };
    show(SESSION, { sync_status: () => mesh });
    const localIcon = pill().innerHTML;
    await flush();
    expect(pill().textContent).toBe('Mesh sync · 3 peers');
    expect(pill().innerHTML).not.toBe(localIcon);
  });

  it('badges Settings with pending grants and an available update', async () => {
    show(
      { ...ADMIN, pendingGrants: 2 },
      {
        update_status: () => ({
          version: '0.2.0',
          channel: 'stable',
          autoCheck: true,
          lastCheckedAt: null,
          lastError: null,
          available: { version: '0.3.0' },
          installError: null,
        }),
      },
    );
    await flush();
    const settings = nav().getByRole('button', { name: /^Settings/ });
    const badges = settings.querySelectorAll('.badge.nav-count');
    expect(badges).toHaveLength(2);
    expect(badges[0]!.querySelector('[aria-hidden="true"]')!.textContent).toBe('2');
    expect(badges[0]!.querySelector('.sr-only')!.textContent).toBe('Awaiting clinical access: 2');
    expect(badges[1]!.querySelector('.sr-only')!.textContent).toBe('Update available');
  });

  it('goes between views, marks the current one, and keeps the list filters across a chart visit', async () => {
    vi.useFakeTimers();
    show();
    await act(async () => vi.advanceTimersByTime(PATIENT_SEARCH_DELAY_MS));
    await flush();
    expect(current()).toBe('Patients');
    fireEvent.change(screen.getByRole('searchbox'), { target: { value: 'Бонд' } });
    await act(async () => vi.advanceTimersByTime(PATIENT_SEARCH_DELAY_MS));
    await flush();
    fireEvent.click(screen.getByRole('button', { name: 'Open chart: Бондаренко Ірина' }));
    await flush();
    expect(screen.getByRole('heading', { level: 1 }).textContent).toBe('Бондаренко Ірина');
    expect(current()).toBe('Patients');
    fireEvent.click(screen.getByRole('button', { name: 'Back to patients' }));
    expect((screen.getByRole('searchbox') as HTMLInputElement).value).toBe('Бонд');
    fireEvent.click(nav().getByRole('button', { name: 'Emergency' }));
    expect(current()).toBe('Emergency');
    fireEvent.click(pill());
    expect(current()).toBe('Settings');
    fireEvent.click(screen.getByRole('button', { name: 'Halvorium: Patients' }));
    expect(current()).toBe('Patients');
  });

  it('moves the focus into each new view and starts it at the top', async () => {
    vi.useFakeTimers();
    show();
    await act(async () => vi.advanceTimersByTime(PATIENT_SEARCH_DELAY_MS));
    await flush();
    const main = document.getElementById('main')!;
    let scrolled = 0;
    Object.defineProperty(main, 'scrollTop', {
      configurable: true,
      get: () => scrolled,
      set: (value: number) => {
        scrolled = value;
      },
    });
    const heading = () => screen.getByRole('heading', { level: 1 });
    expect(document.activeElement).toBe(heading());
    expect(heading().textContent).toBe('Patients');
    // A chart opened with Enter: its row goes away with the list, the chart's heading takes over.
    const row = screen.getByRole('button', { name: 'Open chart: Бондаренко Ірина' });
    act(() => row.focus());
    fireEvent.keyDown(row.closest('tbody')!, { key: 'Enter' });
    await flush();
    expect(heading().textContent).toBe('Бондаренко Ірина');
    expect(document.activeElement).toBe(heading());
    scrolled = 900;
    fireEvent.click(screen.getByRole('button', { name: 'Back to patients' }));
    expect(document.activeElement).toBe(heading());
    expect(heading().textContent).toBe('Patients');
    expect(scrolled).toBe(0);
    for (const [open, title] of [
      [() => fireEvent.click(nav().getByRole('button', { name: 'Emergency' })), 'Emergency'],
      [() => fireEvent.click(pill()), 'Settings'],
      [() => fireEvent.click(screen.getByRole('button', { name: 'Halvorium: Patients' })), 'Patients'],
    ] as const) {
      scrolled = 400;
      open();
      await flush();
      expect(heading().textContent).toBe(title);
      expect(document.activeElement).toBe(heading());
      expect(scrolled).toBe(0);
    }
  });

  it('locks from the top bar', async () => {
    const { context } = show();
    await flush();
    fireEvent.click(screen.getByRole('button', { name: 'Lock' }));
    expect(context.lock).toHaveBeenCalledTimes(1);
  });

  it('speaks Ukrainian', async () => {
    show(SESSION, {}, 'uk');
    await flush();
    expect(navLabels()).toEqual(['Пацієнти', 'Невідкладна допомога', 'Налаштування']);
    expect(pill().textContent).toBe('Офлайн · локальний режим');
    expect(screen.getByRole('button', { name: 'Заблокувати' })).toBeTruthy();
  });
});

describe('AppShell banners', () => {
  it('a demo session without alerts shows only the demo banner; alerts without demo only the alert banner', async () => {
    show({ ...SESSION, demo: true });
    await flush();
    expect(document.querySelector('.banner-demo')!.textContent).toBe(
      'DEMO: synthetic data only, passphrases are public. Do not enter real patient data.',
    );
    expect(document.querySelector('.banner-alert')).toBeNull();
    cleanup();
    show({
      ...SESSION,
      alerts: [
        { code: 'audit_chain_broken', detail: '' },
        { code: 'made_up', detail: 'seq 12' },
      ],
    });
    await flush();
    expect(document.querySelector('.banner-demo')).toBeNull();
    const banner = screen.getByRole('alert');
    expect(banner.querySelector('strong')!.textContent).toBe('Security alerts');
    expect([...banner.querySelectorAll('li')].map((li) => li.textContent)).toEqual([
      'The audit log chain is broken.',
      'Security alert: made_up (seq 12)',
    ]);
  });

  it('the banners lie in a region of their own, named only while it shows a banner', async () => {
    show({ ...SESSION, demo: true });
    await flush();
    const region = screen.getByRole('region', { name: 'Notices' });
    expect(region.querySelector('.banner-demo')).not.toBeNull();
    expect(region.classList.contains('app-banners')).toBe(true);
    cleanup();
    show(SESSION);
    await flush();
    expect(screen.queryByRole('region', { name: 'Notices' })).toBeNull();
    expect(document.querySelector('.app-banners')!.hasAttribute('aria-label')).toBe(false);
  });

  it('lists every alert of the session, in order, each by its own text with its detail', async () => {
    const codes = [
      'audit_truncated',
      'audit_chain_broken',
      'audit_rewritten',
      'header_from_backup',
      'header_mismatch',
      'records_unverified',
      'data_unreadable',
      'demographics_unverified',
      'patients_missing',
      'vault_rolled_back',
      'vault_rollback_acknowledged',
      'vault_restored',
      'vault_restore_unconfirmed',
      'vault_recovery_used',
      'witness_invalid',
      'witness_unavailable',
      'backup_dated_ahead',
      'clinical_key_changed',
      'clinical_rotation_blocked',
      'clinical_rotation_failed',
      'clinical_grant_refused',
      'recovery_code_spent',
      'recovery_code_unusable',
    ];
    const detail =
      "2 rollback witness record(s) aren't valid (forged, damaged or from another vault) and were set aside.";
    const alerts = codes.map((code) => ({ code, detail: code === 'witness_invalid' ? detail : '' }));
    show({ ...SESSION, alerts });
    await flush();
    const items = [...screen.getByRole('alert').querySelectorAll('li')].map((li) => li.textContent!);
    expect(items).toHaveLength(codes.length);
    expect(items.filter((text) => text.startsWith('Security alert:'))).toEqual([]);
    expect(new Set(items).size).toBe(codes.length);
    expect(items[codes.indexOf('witness_invalid')]).toBe(
      `The rollback witness held records that aren't valid (forged, damaged or from another vault); they were set aside. (${detail})`,
    );
  });

  it('shows the alerts a restore handed on by their own texts', async () => {
    const alerts = [
      { code: 'witness_invalid', detail: '' },
      { code: 'restore_log_unread', detail: '' },
      {
        code: 'passphrase_not_restored',
        detail:
          'These members changed their passphrase after the backup was made and sign in with the one they had then: Петро Лікар (dr.petro).',
      },
      { code: 'recovery_code_unusable', detail: '' },
    ];
    show({ ...SESSION, alerts });
    await flush();
    const items = [...screen.getByRole('alert').querySelectorAll('li')].map((li) => li.textContent!);
    expect(items).toEqual([
      "The rollback witness held records that aren't valid (forged, damaged or from another vault); they were set aside.",
      "The vault was restored over one whose audit log couldn't be read or failed its check after the backup was made: members removed or recovery codes used since may be back. Check the staff and set a new recovery code (Settings → Staff).",
      'The vault was restored from a backup: members who changed their passphrase after it was made sign in with the passphrase they had then. (These members changed their passphrase after the backup was made and sign in with the one they had then: Петро Лікар (dr.petro).)',
      'The recovery code no longer works: set a new one (Settings → Staff).',
    ]);
  });

  it('offers one Acknowledge button, on the first acknowledgeable alert, to manageVault only', async () => {
    const alerts = [
      { code: 'witness_unavailable', detail: '' },
      { code: 'vault_restore_unconfirmed', detail: '' },
      { code: 'vault_rolled_back', detail: '' },
    ];
    show({ ...SESSION, alerts });
    await flush();
    expect(screen.queryByRole('button', { name: 'Acknowledge…' })).toBeNull();
    cleanup();
    show({ ...ADMIN, alerts });
    await flush();
    const buttons = screen.getAllByRole('button', { name: 'Acknowledge…' });
    expect(buttons).toHaveLength(1);
    expect(buttons[0]!.closest('li')!.textContent).toMatch(/^This vault was restored from a backup by a member/);
  });

  it('acknowledging shows the toast, closes the dialog and takes the returned session', async () => {
    const answer = deferred();
    const after: SessionInfo = { ...ADMIN, alerts: [{ code: 'vault_rollback_acknowledged', detail: '' }] };
    const { context } = show(
      { ...ADMIN, alerts: [{ code: 'vault_rolled_back', detail: '' }] },
      { acknowledge_rollback: () => answer.promise },
    );
    await flush();
    fireEvent.click(screen.getByRole('button', { name: 'Acknowledge…' }));
    const dialog = screen.getByRole('alertdialog', { name: 'Acknowledge the vault rollback' });
    expect(dialog.querySelector('.alert-inline.warning')!.textContent).toMatch(/^Your acknowledgement is signed/);
    fireEvent.click(within(dialog).getByRole('button', { name: 'Acknowledge' }));
    expect((within(dialog).getByRole('button', { name: 'Cancel' }) as HTMLButtonElement).disabled).toBe(true);
    await act(async () => answer.resolve(after));
    expect(screen.queryByRole('alertdialog')).toBeNull();
    expect(context.update).toHaveBeenCalledWith(after);
    expect(screen.getByText('Rollback acknowledged.')).toBeTruthy();
  });

  it('keeps the dialog with the error after a failure; locked ends the session', async () => {
    let code = 'forbidden';
    const { context } = show(
      { ...ADMIN, alerts: [{ code: 'vault_rolled_back', detail: '' }] },
      {
        acknowledge_rollback: () => {
          throw commandError(code);
        },
      },
    );
    await flush();
    fireEvent.click(screen.getByRole('button', { name: 'Acknowledge…' }));
    const dialog = screen.getByRole('alertdialog');
    fireEvent.click(within(dialog).getByRole('button', { name: 'Acknowledge' }));
    await flush();
    expect(within(dialog).getByRole('alert').textContent).toBe('Your role does not permit this. (code: forbidden)');
    code = 'locked';
    fireEvent.click(within(dialog).getByRole('button', { name: 'Acknowledge' }));
    await flush();
    expect(context.sessionLost).toHaveBeenCalledTimes(1);
  });
});

describe('AppShell keyboard', () => {
  it('Ctrl+K and Meta+K open the palette, also by the physical key on another layout; Ctrl+Alt+K does nothing', async () => {
    show();
    await flush();
    const event = press({ key: 'k', ctrlKey: true });
    expect(event.defaultPrevented).toBe(true);
    expect(screen.getByRole('dialog', { name: 'Search everywhere' })).toBeTruthy();
    fireEvent.keyDown(paletteBox(), { key: 'Escape' });
    expect(screen.queryByRole('dialog')).toBeNull();
    press({ key: 'л', code: 'KeyK', metaKey: true });
    expect(screen.getByRole('dialog', { name: 'Search everywhere' })).toBeTruthy();
    fireEvent.keyDown(paletteBox(), { key: 'Escape' });
    press({ key: 'k', ctrlKey: true, altKey: true });
    expect(screen.queryByRole('dialog')).toBeNull();
  });

  it('ignores keys from a password field; with a dialog open suppresses Ctrl+K but opens nothing', async () => {
    show();
    await flush();
    const secret = document.createElement('input');
    secret.type = 'password';
    document.body.appendChild(secret);
    try {
      const event = press({ key: 'k', ctrlKey: true }, secret);
      expect(event.defaultPrevented).toBe(false);
      expect(screen.queryByRole('dialog')).toBeNull();
    } finally {
      secret.remove();
    }
    press({ key: '?' });
    expect(screen.getByRole('dialog', { name: 'Keyboard shortcuts' })).toBeTruthy();
    const event = press({ key: 'k', ctrlKey: true });
    expect(event.defaultPrevented).toBe(true);
    expect(screen.queryByRole('dialog', { name: 'Search everywhere' })).toBeNull();
  });

  it('"?" in the search field is typed, not a shortcut; in the palette too', async () => {
    show();
    await flush();
    const inField = press({ key: '?' }, screen.getByRole('searchbox'));
    expect(inField.defaultPrevented).toBe(false);
    expect(screen.queryByRole('dialog')).toBeNull();
    fireEvent.click(document.querySelector('.search-box')!);
    press({ key: '?' }, paletteBox());
    expect(screen.queryByRole('dialog', { name: 'Keyboard shortcuts' })).toBeNull();
  });

  it('the palette lists the navigation and Lock; Enter at once goes to Patients; a patient opens its chart', async () => {
    vi.useFakeTimers();
    const { context } = show();
    await flush();
    fireEvent.click(nav().getByRole('button', { name: 'Settings' }));
    fireEvent.click(document.querySelector('.search-box')!);
    expect(
      within(screen.getByRole('listbox'))
        .getAllByRole('option')
        .map((o) => o.textContent),
    ).toEqual(['Patients', 'Emergency', 'Settings', 'Lock']);
    fireEvent.keyDown(paletteBox(), { key: 'Enter' });
    expect(current()).toBe('Patients');
    expect(screen.queryByRole('dialog')).toBeNull();
    fireEvent.click(document.querySelector('.search-box')!);
    fireEvent.change(paletteBox(), { target: { value: 'Бонд' } });
    await act(async () => vi.advanceTimersByTime(200));
    await flush();
    fireEvent.keyDown(paletteBox(), { key: 'Enter' });
    await flush();
    expect(screen.getByRole('heading', { level: 1 }).textContent).toBe('Бондаренко Ірина');
    fireEvent.click(document.querySelector('.search-box')!);
    fireEvent.change(paletteBox(), { target: { value: 'Lock' } });
    fireEvent.click(screen.getByRole('option', { name: /^Lock/ }));
    expect(context.lock).toHaveBeenCalledTimes(1);
  });
});
