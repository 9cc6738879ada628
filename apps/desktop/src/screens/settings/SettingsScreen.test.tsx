import { cleanup, fireEvent, screen, within } from '@testing-library/react';
import { useState } from 'react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import type { Permissions, SessionInfo, SyncStatus } from '../../api/types';
import { commandError, deferred, installBridge, removeBridge } from '../../test/bridge';
import { SESSION } from '../../test/fixtures';
import { flush, renderScreen } from '../../test/render';
import type { SettingsTab } from '../AppShell';
import { SettingsScreen } from './SettingsScreen';

vi.setConfig({ testTimeout: 30_000 });

afterEach(() => {
  cleanup();
  removeBridge();
});

const NO_RIGHTS: Permissions = { ...SESSION.permissions, manageVault: false, grantClinicalAccess: false };
const NURSE: SessionInfo = { ...SESSION, user: { ...SESSION.user, role: 'nurse' }, permissions: NO_RIGHTS };
const ADMIN: SessionInfo = {
  ...SESSION,
  user: { ...SESSION.user, role: 'admin', department: null, displayName: 'Anna Admin' },
  permissions: { ...NO_RIGHTS, readClinical: false, viewAudit: true, manageVault: true },
};

const SYNC: SyncStatus = {
  mode: 'localOnly',
  pendingOutbound: 0,
  transports: [
    { kind: 'lan', state: { type: 'connected', peers: 3 } },
    { kind: 'cloudRelay', state: { type: 'planned' } },
  ],
};

type Handler = (args: Record<string, unknown>) => unknown;

function Host({ initial }: { initial: SettingsTab }) {
  const [tab, setTab] = useState(initial);
  return <SettingsScreen tab={tab} onTabChange={setTab} />;
}

async function show(
  initial: SettingsTab,
  {
    session = SESSION,
    handlers = {},
    language = 'en',
  }: { session?: SessionInfo; handlers?: Record<string, Handler>; language?: 'en' | 'uk' } = {},
) {
  const bridge = installBridge({
    sync_status: () => SYNC,
    app_info: () => ({ version: '1.4.0', sqlcipherVersion: '4.6.1', cryptoProvider: 'libsodium 1.0.18' }),
    update_status: () => ({
      version: '1.4.0',
      channel: 'stable',
      autoCheck: true,
      lastCheckedAt: null,
      lastError: null,
      available: null,
      installError: null,
    }),
    ...handlers,
  });
  const utils = renderScreen(<Host initial={initial} />, { session, language });
  await flush();
  return { ...utils, bridge };
}

const tabs = () => screen.getAllByRole('tab').map((t) => t.textContent);
const selected = () => screen.getAllByRole('tab').find((t) => t.getAttribute('aria-selected') === 'true')!;
const button = (name: string) => screen.getByRole('button', { name }) as HTMLButtonElement;

describe('SettingsScreen tabs', () => {
  it('shows the tabs the permissions allow, in order', async () => {
    await show('general', { session: NURSE });
    expect(tabs()).toEqual(['General', 'Network', 'Security']);
    cleanup();
    await show('general');
    expect(tabs()).toEqual(['General', 'Network', 'Security', 'Staff']);
    cleanup();
    await show('general', { session: ADMIN });
    expect(tabs()).toEqual(['General', 'Network', 'Security', 'Staff', 'Backups', 'Updates']);
  });

  it('links tabs and panel and moves with the arrow keys, Home and End', async () => {
    await show('general', { session: ADMIN });
    const general = selected();
    expect(general.tabIndex).toBe(0);
    const panel = screen.getByRole('tabpanel');
    expect(general.getAttribute('aria-controls')).toBe(panel.id);
    expect(panel.getAttribute('aria-labelledby')).toBe(general.id);
    expect(screen.getByRole('tablist', { name: 'Settings' })).toBeTruthy();

    general.focus();
    fireEvent.keyDown(general, { key: 'ArrowLeft' });
    await flush();
    expect(selected().textContent).toBe('Updates');
    expect(document.activeElement).toBe(selected());
    expect(screen.getByRole('region', { name: 'Halvorium updates' })).toBeTruthy();
    fireEvent.keyDown(selected(), { key: 'ArrowRight' });
    expect(selected().textContent).toBe('General');
    fireEvent.keyDown(selected(), { key: 'End' });
    expect(selected().textContent).toBe('Updates');
    fireEvent.keyDown(selected(), { key: 'Home' });
    expect(selected().textContent).toBe('General');
    expect(document.activeElement).toBe(selected());
    await flush();
  });

  it('shows an empty panel for a tab the session may not use', async () => {
    await show('updates', { session: NURSE });
    expect(screen.getByRole('tabpanel').childElementCount).toBe(0);
  });
});

describe('GeneralSettingsPanel', () => {
  it.each(['0', '61', '2.5', '', 'abc'])('refuses the auto-lock text %j and sends nothing', async (text) => {
    const { save } = await show('general');
    fireEvent.change(screen.getByLabelText('Auto-lock after inactivity, minutes'), { target: { value: text } });
    fireEvent.click(button('Save'));
    await flush();
    expect(screen.getByText('From 1 to 60 minutes.')).toBeTruthy();
    expect(save).not.toHaveBeenCalled();
  });

  it.each([
    ['1', 1],
    ['60', 60],
    ['15', 15],
  ])('saves the auto-lock text %j as %d with the edited choices', async (text, value) => {
    const { save } = await show('general');
    fireEvent.change(screen.getByLabelText('Interface language'), { target: { value: 'uk' } });
    fireEvent.change(screen.getByLabelText('Theme'), { target: { value: 'dark' } });
    fireEvent.click(screen.getByLabelText('Block screenshots and screen sharing'));
    expect(save).not.toHaveBeenCalled();
    fireEvent.change(screen.getByLabelText('Auto-lock after inactivity, minutes'), { target: { value: text } });
    fireEvent.click(button('Save'));
    await flush();
    expect(save).toHaveBeenCalledWith({
      language: 'uk',
      theme: 'dark',
      autoLockMinutes: value,
      contentProtection: false,
    });
    expect(screen.getByText('Settings saved.')).toBeTruthy();
  });

  it('drops the auto-lock error once the minutes are edited', async () => {
    await show('general');
    const minutes = screen.getByLabelText('Auto-lock after inactivity, minutes');
    fireEvent.change(minutes, { target: { value: '0' } });
    fireEvent.click(button('Save'));
    await flush();
    expect(screen.getByText('From 1 to 60 minutes.')).toBeTruthy();
    fireEvent.change(minutes, { target: { value: '10' } });
    expect(document.querySelector('.field-error')).toBeNull();
  });

  it('says "Settings saved." in the language the save put in force', async () => {
    const { save, setLanguage } = await show('general');
    const answer = deferred<void>();
    save.mockImplementationOnce((next) => answer.promise.then(() => next));
    fireEvent.change(screen.getByLabelText('Interface language'), { target: { value: 'uk' } });
    fireEvent.click(button('Save'));
    // The root puts the saved language in force before the save answers.
    setLanguage('uk');
    answer.resolve();
    await flush();
    expect(screen.getByText('Налаштування збережено.')).toBeTruthy();
    setLanguage('en');
    expect(screen.getByText('Settings saved.')).toBeTruthy();
  });

  it('puts a refused auto-lock under its field and other failures above the form', async () => {
    const { save } = await show('general');
    save.mockRejectedValueOnce(commandError('invalid', { field: 'autoLockMinutes', reason: 'out of range' }));
    fireEvent.click(button('Save'));
    await flush();
    expect(screen.getByText('From 1 to 60 minutes. Value outside the plausible range.')).toBeTruthy();
    save.mockRejectedValueOnce(commandError('locked'));
    fireEvent.click(button('Save'));
    await flush();
    expect(screen.getByRole('alert').textContent).toMatch(/\(code: locked\)$/);
  });

  it('drops unsaved changes when the tab is left', async () => {
    await show('general');
    fireEvent.change(screen.getByLabelText('Theme'), { target: { value: 'dark' } });
    fireEvent.click(screen.getByRole('tab', { name: 'Network' }));
    await flush();
    fireEvent.click(screen.getByRole('tab', { name: 'General' }));
    expect((screen.getByLabelText('Theme') as HTMLSelectElement).value).toBe('system');
  });

  it('names the systems the capture protection works on, in both languages', async () => {
    await show('general');
    const hint = () => screen.getByLabelText('Block screenshots and screen sharing').getAttribute('aria-describedby')!;
    expect(document.getElementById(hint())!.textContent).toBe(
      'Windows and macOS: the window is left out of screenshots and screen sharing.',
    );
    cleanup();
    await show('general', { language: 'uk' });
    const uk = screen.getByLabelText('Блокувати знімки й демонстрацію екрана').getAttribute('aria-describedby')!;
    expect(document.getElementById(uk)!.textContent).toBe(
      'Windows і macOS: вікно не потрапляє на знімки екрана й під час демонстрації екрана.',
    );
  });
});

describe('NetworkPanel', () => {
  it('shows mode, waiting envelopes and each transport', async () => {
    await show('network');
    const section = screen.getByRole('region', { name: 'Synchronisation' });
    expect(section.querySelector('.badge-accent')!.textContent).toBe('Local only');
    expect(section.textContent).toContain('0 envelopes waiting to send');
    const items = section.querySelectorAll('li.transport');
    expect(items[0]!.querySelector('.badge')!.className).toBe('badge badge-success');
    expect(items[0]!.querySelector('.badge')!.textContent).toBe('Connected · 3 peers');
    expect(items[1]!.querySelector('.badge')!.className).toBe('badge');
    expect(items[1]!.querySelector('.badge')!.textContent).toBe('Planned');
    expect(items[0]!.querySelector('svg')!.outerHTML).not.toBe(items[1]!.querySelector('svg')!.outerHTML);
  });

  it('counts in Ukrainian and shows a failure', async () => {
    await show('network', { language: 'uk' });
    expect(document.body.textContent).toContain('0 конвертів очікують надсилання');
    cleanup();
    await show('network', {
      handlers: {
        sync_status: () => {
          throw commandError('storage');
        },
      },
    });
    expect(screen.getByRole('alert').textContent).toMatch(/\(code: storage\)$/);
  });
});

describe('SecurityPanel', () => {
  it('shows the account, the fingerprint hint for clinicians only, and the program', async () => {
    await show('security');
    const account = screen.getByRole('region', { name: 'Account' });
    expect(account.textContent).toContain('olena');
    expect(account.textContent).toContain('Olena Kovalenko · Doctor · Emergency');
    expect(account.querySelector('code.fingerprint-block')!.textContent).toBe('ab12:cd34:ef56:7890');
    expect(account.querySelector('.field-hint')).not.toBeNull();
    const about = screen.getByRole('region', { name: 'About' });
    expect(about.textContent).toContain('HalvoriumVersion 1.4.0');
    expect(about.textContent).toContain('SQLCipher 4.6.1');
    cleanup();
    await show('security', {
      session: ADMIN,
      handlers: {
        app_info: () => {
          throw commandError('internal');
        },
      },
    });
    expect(screen.getByRole('region', { name: 'Account' }).querySelector('.field-hint')).toBeNull();
    expect(screen.getByRole('region', { name: 'About' }).querySelector('dl, [role="alert"]')).toBeNull();
  });
});

describe('ChangePassphraseForm', () => {
  const fill = (current: string, next: string, repeat: string) => {
    fireEvent.change(screen.getByLabelText('Current passphrase'), { target: { value: current } });
    fireEvent.change(screen.getByLabelText('New passphrase'), { target: { value: next } });
    fireEvent.change(screen.getByLabelText('Repeat the new passphrase'), { target: { value: repeat } });
  };
  const value = (label: string) => (screen.getByLabelText(label) as HTMLInputElement).value;

  it('refuses a repeat that differs by a trailing blank and sends nothing', async () => {
    const { bridge } = await show('security');
    expect(button('Change passphrase').disabled).toBe(true);
    fill('old passphrase', 'a new long passphrase', 'a new long passphrase ');
    fireEvent.click(button('Change passphrase'));
    await flush();
    expect(screen.getByText("The passphrases don't match.")).toBeTruthy();
    expect(bridge.count('change_passphrase')).toBe(0);
  });

  it('drops the error under a passphrase field once that field is edited', async () => {
    await show('security', {
      handlers: {
        change_passphrase: () => {
          throw commandError('wrong_credentials');
        },
      },
    });
    fill('old passphrase', 'a new long passphrase', 'a new long passphrase ');
    fireEvent.click(button('Change passphrase'));
    await flush();
    expect(screen.getByText("The passphrases don't match.")).toBeTruthy();
    fireEvent.change(screen.getByLabelText('Current passphrase'), { target: { value: 'old passphrase!' } });
    expect(screen.getByText("The passphrases don't match.")).toBeTruthy();
    fireEvent.change(screen.getByLabelText('New passphrase'), { target: { value: 'a new long passphrase ' } });
    expect(screen.queryByText("The passphrases don't match.")).toBeNull();
    fireEvent.click(button('Change passphrase'));
    await flush();
    expect(screen.getByText('The current passphrase is wrong.')).toBeTruthy();
    fireEvent.change(screen.getByLabelText('Current passphrase'), { target: { value: 'another' } });
    expect(screen.queryByText('The current passphrase is wrong.')).toBeNull();
  });

  it('changes the passphrase and empties the fields', async () => {
    const answer = deferred();
    const { bridge } = await show('security', { handlers: { change_passphrase: () => answer.promise } });
    fill(' old ', 'a new long passphrase', 'a new long passphrase');
    fireEvent.click(button('Change passphrase'));
    expect(button('Change passphrase').disabled).toBe(true);
    answer.resolve(null);
    await flush();
    expect(bridge.calls.find((c) => c.command === 'change_passphrase')!.args).toEqual({
      current: ' old ',
      new: 'a new long passphrase',
    });
    expect([value('Current passphrase'), value('New passphrase'), value('Repeat the new passphrase')]).toEqual([
      '',
      '',
      '',
    ]);
    expect(screen.getByText('Passphrase changed.')).toBeTruthy();
  });

  it('routes each failure to its place and empties only the current passphrase', async () => {
    const failures = [
      commandError('wrong_credentials'),
      commandError('invalid', { field: 'passphrase', reason: 'fewer than 12 characters' }),
      commandError('throttled'),
      commandError('locked'),
    ];
    const { context } = await show('security', {
      handlers: {
        change_passphrase: () => {
          throw failures.shift();
        },
      },
    });
    const attempt = async () => {
      fireEvent.change(screen.getByLabelText('Current passphrase'), { target: { value: 'wrong one' } });
      fireEvent.click(button('Change passphrase'));
      await flush();
    };
    fill('wrong one', 'a new long passphrase', 'a new long passphrase');
    fireEvent.click(button('Change passphrase'));
    await flush();
    const currentField = screen.getByLabelText('Current passphrase').closest('.field')!;
    expect(within(currentField as HTMLElement).getByText('The current passphrase is wrong.')).toBeTruthy();
    expect([value('Current passphrase'), value('New passphrase'), value('Repeat the new passphrase')]).toEqual([
      '',
      'a new long passphrase',
      'a new long passphrase',
    ]);

    await attempt();
    const nextField = screen.getByLabelText('New passphrase').closest('.field')!;
    expect(nextField.textContent).toContain('At least 12 characters.');

    await attempt();
    expect(screen.getByRole('alert').textContent).toBe('Too many attempts. Wait and try again. (code: throttled)');

    await attempt();
    expect(context.sessionLost).toHaveBeenCalledTimes(1);
  });
});
