import { act, cleanup, fireEvent, screen, within } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import type { BackupPreview, VaultStatus } from '../api/types';
import { commandError, deferred, installBridge, removeBridge } from '../test/bridge';
import { SESSION, VAULT } from '../test/fixtures';
import { flush, renderScreen } from '../test/render';
import { HAND_OVER_MS, SignInScreen, type SignInScreenProps } from './SignInScreen';

afterEach(() => {
  cleanup();
  vi.useRealTimers();
  removeBridge();
  vi.unstubAllGlobals();
});

const APP_INFO = { version: '0.2.0-alpha.2', sqlcipherVersion: '4.6.1 community', cryptoProvider: 'openssl 3.0.15' };
const DEMO: VaultStatus = {
  exists: true,
  demo: true,
  demoAccounts: [
    {
      username: 'dr.koval',
      passphrase: 'demo-doctor-pass',
      displayName: 'Dr. Olena Koval',
      role: 'doctor',
      department: 'emergency',
    },
    { username: 'admin', passphrase: 'demo-admin-pass', displayName: 'Admin Demo', role: 'admin', department: null },
  ],
  lockFailure: null,
};

function show(
  props: Partial<SignInScreenProps> = {},
  handlers: Record<string, (args: Record<string, unknown>) => unknown> = {},
  language: 'en' | 'uk' = 'en',
) {
  const bridge = installBridge({ app_info: () => APP_INFO, ...handlers });
  const onUnlocked = vi.fn();
  const onRestored = vi.fn();
  const utils = renderScreen(
    <SignInScreen status={VAULT} notice={null} onUnlocked={onUnlocked} onRestored={onRestored} {...props} />,
    { session: null, language },
  );
  return { ...utils, bridge, onUnlocked, onRestored };
}

const input = (label: string) => screen.getByLabelText(label) as HTMLInputElement;
const type = (label: string, value: string) => fireEvent.change(input(label), { target: { value } });
const formStatus = () => {
  const boxes = document.querySelectorAll('.lock-form [role="status"]');
  expect(boxes).toHaveLength(1);
  return boxes[0] as HTMLElement;
};
const tick = async (seconds: number) => {
  for (let i = 0; i < seconds; i++) await act(async () => vi.advanceTimersByTime(1000));
};
const signInButton = () => document.querySelector('button.lock-key') as HTMLButtonElement;

describe('SignInScreen layout', () => {
  it('shows the clock field, the points, the form and, once app_info answers, the versions', async () => {
    show();
    expect(screen.getByRole('heading', { level: 1 }).textContent).toBe('Sign in');
    expect(document.querySelector('.lock-tr')!.textContent).toBe('Secure electronic health record');
    expect(document.querySelector('.lock-points-title')!.textContent).toBe('Secure by default');
    expect([...document.querySelectorAll('.lock-points li')].map((li) => li.textContent)).toEqual([
      'Records are encrypted separately for every patient; keys never reach the interface.',
      'Works offline — through power and network outages.',
      'Every chart access is signed and written to the audit log.',
    ]);
    const time = document.querySelector('.lock-clock time')!;
    expect(time.textContent).toMatch(/^\d{2}:\d{2}$/);
    expect(Number.isNaN(Date.parse(time.getAttribute('datetime')!))).toBe(false);
    expect(document.querySelector('.lock-head svg.logo.lock-logo')!.getAttribute('width')).toBe('96');
    expect(document.querySelector('.lock-footer')).toBeNull();
    await flush();
    expect(document.querySelector('.lock-br')!.textContent).toBe('Halvorium 0.2.0-alpha.2');
    expect(document.querySelector('.lock-footer')!.textContent).toBe('SQLCipher 4.6.1 community · openssl 3.0.15');
    expect(screen.queryByRole('note')).toBeNull();
    expect(screen.getByRole('button', { name: 'Use the recovery code…' })).toBeTruthy();
  });

  it('opens with the user name field focused, also after a lock', () => {
    show();
    expect(document.activeElement).toBe(input('Username'));
    cleanup();
    show({ notice: 'locked' });
    expect(document.activeElement).toBe(input('Username'));
  });

  it('leaves the versions out when app_info fails', async () => {
    show(
      {},
      {
        app_info: () => {
          throw commandError('storage_unavailable');
        },
      },
    );
    await flush();
    expect(document.querySelector('.lock-br')!.textContent).toBe('');
    expect(document.querySelector('.lock-footer')).toBeNull();
    expect(screen.getByRole('heading', { level: 1 }).textContent).toBe('Sign in');
  });

  it('speaks Ukrainian and writes the date in its long form', async () => {
    show({ notice: 'locked' }, {}, 'uk');
    expect(screen.getByRole('heading', { level: 1 }).textContent).toBe('Вхід');
    expect(formStatus().textContent).toBe('Сеанс заблоковано. Увійдіть знову.');
    expect(signInButton().textContent).toBe('Увійти');
    expect(document.querySelector('.lock-tl')!.textContent).toMatch(/\d{4}/);
  });

  it.each([
    ['locked', 'The session was locked. Sign in again.'],
    ['restored', 'The vault was restored from the backup. Sign in.'],
  ] as const)('shows the notice %s as a status box', (notice, text) => {
    show({ notice });
    const box = formStatus();
    expect(box.className).toBe('alert-inline warning');
    expect(box.textContent).toBe(text);
  });

  it('says that the last lock could not store its checkpoint, and why, in both languages', () => {
    const cases: Array<['en' | 'uk', string, string]> = [
      [
        'en',
        'header_changed',
        "The last lock couldn't store its checkpoint: the vault header on disk isn't the one this session wrote (an older copy put back?), so it wasn't written over. The next sign-in checks it against its backup copy. The session was closed all the same.",
      ],
      [
        'uk',
        'header_changed',
        'Останнє блокування не змогло зберегти контрольну точку: заголовок сховища на диску не той, що записав цей сеанс (повернули старішу копію?), тому його не перезаписано. Наступний вхід звірить його з резервною копією. Сеанс усе одно закрито.',
      ],
      [
        'en',
        'storage',
        "The last lock couldn't store its checkpoint: the vault couldn't be written (is the disk full or read-only?). The session was closed all the same.",
      ],
      [
        'en',
        'crypto',
        "The last lock couldn't store its checkpoint: an unexpected error (crypto). The session was closed all the same.",
      ],
    ];
    for (const [language, reason, text] of cases) {
      show({ status: { ...VAULT, lockFailure: reason } }, {}, language);
      expect(screen.getByTestId('lock-failed').textContent).toBe(text);
      cleanup();
    }
    show({ status: { ...VAULT, lockFailure: null } });
    expect(screen.queryByTestId('lock-failed')).toBeNull();
  });

  it('offers the demo accounts of a demo vault under the demo banner, and no recovery code', () => {
    show({ status: DEMO });
    expect(screen.getByRole('note').textContent).toContain('DEMO: synthetic data only');
    const section = screen.getByRole('region', { name: 'Demo accounts' });
    const buttons = within(section).getAllByRole('button');
    expect(buttons.map((b) => b.getAttribute('aria-label'))).toEqual([
      'Sign in as Dr. Olena Koval',
      'Sign in as Admin Demo',
    ]);
    expect(buttons[0]!.textContent).toBe('Dr. Olena KovalDoctor · Emergency departmentdr.koval');
    expect(buttons[1]!.textContent).toBe('Admin DemoAdministratoradmin');
    expect(screen.queryByRole('button', { name: 'Use the recovery code…' })).toBeNull();
    expect(screen.getByRole('button', { name: 'Restore from a backup…' })).toBeTruthy();
  });

  it('keeps the whole frame in the main landmark, the demo banner with it', () => {
    show({ status: DEMO });
    const main = screen.getByRole('main');
    for (const part of ['.banner-demo', '.lock-field', '.lock-head', '.lock-form', '.demo-accounts']) {
      expect(main.querySelector(part), part).not.toBeNull();
    }
  });

  it('shows no demo section for a demo vault without accounts', () => {
    show({ status: { ...DEMO, demoAccounts: [] } });
    expect(screen.queryByRole('region', { name: 'Demo accounts' })).toBeNull();
  });
});

describe('signing in', () => {
  it('needs a user name that is not blank and a passphrase; sends the name trimmed and the passphrase as typed', async () => {
    const { bridge, onUnlocked } = show({}, { unlock: () => SESSION });
    expect(signInButton().disabled).toBe(true);
    type('Username', '   ');
    type('Passphrase', 'x');
    expect(signInButton().disabled).toBe(true);
    fireEvent.submit(signInButton().form!);
    expect(bridge.count('unlock')).toBe(0);
    type('Username', '  olena ');
    type('Passphrase', '   ');
    expect(signInButton().disabled).toBe(false);
    fireEvent.submit(signInButton().form!);
    expect(signInButton().textContent).toBe('Unlocking…');
    expect(signInButton().className).toContain(' busy');
    await flush();
    expect(bridge.calls.find((c) => c.command === 'unlock')!.args).toEqual({ username: 'olena', passphrase: '   ' });
    // No motion preference facility: the root takes over at once.
    expect(onUnlocked).toHaveBeenCalledWith(SESSION);
    expect(signInButton().textContent).toBe('Unlocked');
    expect(signInButton().className).not.toContain('busy');
    expect(document.querySelector('svg.logo')!.classList.contains('logo-open')).toBe(true);
  });

  it('hands over after 360 ms when motion is allowed, and never once the screen is gone', async () => {
    vi.useFakeTimers();
    vi.stubGlobal('matchMedia', (query: string) => ({ matches: false, media: query }));
    const { onUnlocked, unmount } = show({}, { unlock: () => SESSION });
    type('Username', 'olena');
    type('Passphrase', 'secret');
    fireEvent.click(signInButton());
    await flush();
    await act(async () => vi.advanceTimersByTime(HAND_OVER_MS - 1));
    expect(onUnlocked).not.toHaveBeenCalled();
    await act(async () => vi.advanceTimersByTime(1));
    expect(onUnlocked).toHaveBeenCalledTimes(1);
    cleanup();
    const second = show({}, { unlock: () => SESSION });
    type('Username', 'olena');
    type('Passphrase', 'secret');
    fireEvent.click(signInButton());
    await flush();
    second.unmount();
    await act(async () => vi.advanceTimersByTime(HAND_OVER_MS * 2));
    expect(second.onUnlocked).not.toHaveBeenCalled();
    void unmount;
  });

  it('hands over at once with reduced motion', async () => {
    vi.stubGlobal('matchMedia', (query: string) => ({
      matches: query === '(prefers-reduced-motion: reduce)',
      media: query,
    }));
    const { onUnlocked } = show({}, { unlock: () => SESSION });
    type('Username', 'olena');
    type('Passphrase', 'secret');
    fireEvent.click(signInButton());
    await flush();
    expect(onUnlocked).toHaveBeenCalledTimes(1);
  });

  it.each([
    ['wrong_credentials', commandError('wrong_credentials'), 'Wrong username or passphrase.'],
    [
      'another code',
      commandError('keys_changed'),
      "The vault's keys changed and none were left for this account. Ask an administrator to change the keys again (Settings → Staff). (code: keys_changed)",
    ],
    ['a plain text', 'Command unlock not found', 'Unknown error. (code: unknown)'],
  ])('after %s it shows the text, keeps the user name and empties the passphrase', async (_name, failure, text) => {
    show(
      {},
      {
        unlock: () => {
          throw failure;
        },
      },
    );
    type('Username', 'olena');
    type('Passphrase', 'wrong');
    fireEvent.click(signInButton());
    await flush();
    const alert = screen.getByRole('alert');
    expect(alert.textContent).toBe(text);
    expect(alert.querySelector('svg')).not.toBeNull();
    expect(input('Username').value).toBe('olena');
    expect(input('Passphrase').value).toBe('');
    expect(signInButton().textContent).toBe('Sign in');
  });

  it.each([
    [0.2, 1],
    [null, 30],
    [61.5, 62],
  ])('throttled with retryAfterSecs %s counts down from %d', async (retry, seconds) => {
    vi.useFakeTimers();
    show(
      {},
      {
        unlock: () => {
          throw commandError('throttled', { retryAfterSecs: retry });
        },
      },
    );
    type('Username', 'olena');
    type('Passphrase', 'wrong');
    fireEvent.click(signInButton());
    await flush();
    expect(screen.getByRole('alert').textContent).toBe(`Too many failed attempts. Try again in ${seconds} s.`);
    await tick(seconds - 1);
    expect(screen.getByRole('alert').textContent).toBe('Too many failed attempts. Try again in 1 s.');
    expect(signInButton().disabled).toBe(true);
    await tick(1);
    expect(screen.queryByRole('alert')).toBeNull();
  });

  it('during the countdown neither the form, Enter nor a demo account unlocks; restore stays usable', async () => {
    vi.useFakeTimers();
    const { bridge } = show(
      { status: DEMO },
      {
        unlock: () => {
          throw commandError('throttled', { retryAfterSecs: 3 });
        },
      },
    );
    fireEvent.click(screen.getByRole('button', { name: 'Sign in as Dr. Olena Koval' }));
    await flush();
    expect(bridge.calls.find((c) => c.command === 'unlock')!.args).toEqual({
      username: 'dr.koval',
      passphrase: 'demo-doctor-pass',
    });
    expect(input('Username').value).toBe('dr.koval');
    type('Passphrase', 'again');
    expect(signInButton().disabled).toBe(true);
    fireEvent.submit(signInButton().form!);
    const demo = screen.getByRole('button', { name: 'Sign in as Admin Demo' }) as HTMLButtonElement;
    expect(demo.disabled).toBe(true);
    fireEvent.click(demo);
    expect(bridge.count('unlock')).toBe(1);
    expect((screen.getByRole('button', { name: 'Restore from a backup…' }) as HTMLButtonElement).disabled).toBe(false);
    await tick(3);
    expect(signInButton().disabled).toBe(false);
  });

  it('keeps every control disabled while the unlock runs', async () => {
    const answer = deferred();
    show({ status: DEMO }, { unlock: () => answer.promise });
    type('Username', 'olena');
    type('Passphrase', 'pw');
    fireEvent.click(signInButton());
    expect(signInButton().disabled).toBe(true);
    expect((screen.getByRole('button', { name: 'Sign in as Admin Demo' }) as HTMLButtonElement).disabled).toBe(true);
    expect((screen.getByRole('button', { name: 'Restore from a backup…' }) as HTMLButtonElement).disabled).toBe(true);
    answer.reject(commandError('wrong_credentials'));
    await flush();
    expect((screen.getByRole('button', { name: 'Restore from a backup…' }) as HTMLButtonElement).disabled).toBe(false);
  });
});

describe('UseRecoveryCodeDialog', () => {
  function openDialog(handler: (args: Record<string, unknown>) => unknown) {
    const utils = show({}, { use_recovery_code: handler });
    fireEvent.click(screen.getByRole('button', { name: 'Use the recovery code…' }));
    const dialog = screen.getByRole('dialog', { name: 'Recovery code' });
    const fill = (values: Partial<Record<string, string>>) => {
      for (const [label, value] of Object.entries(values)) {
        fireEvent.change(within(dialog).getByLabelText(label), { target: { value } });
      }
    };
    return {
      ...utils,
      dialog,
      fill,
      submit: () => fireEvent.click(within(dialog).getByRole('button', { name: 'Add the administrator' })),
    };
  }
  async function openDialogAfterFailure() {
    show(
      {},
      {
        unlock: () => {
          throw commandError('wrong_credentials');
        },
        use_recovery_code: () => null,
      },
    );
    type('Username', 'admin');
    type('Passphrase', 'wrong one');
    fireEvent.submit(signInButton().form!);
    await flush();
    expect(screen.getByRole('alert').textContent).toBe('Wrong username or passphrase.');
    fireEvent.click(screen.getByRole('button', { name: 'Use the recovery code…' }));
    const dialog = screen.getByRole('dialog', { name: 'Recovery code' });
    const fill = (values: Partial<Record<string, string>>) => {
      for (const [label, value] of Object.entries(values)) {
        fireEvent.change(within(dialog).getByLabelText(label), { target: { value } });
      }
    };
    return {
      fill,
      submit: () => fireEvent.click(within(dialog).getByRole('button', { name: 'Add the administrator' })),
    };
  }
  const errorOf = (dialog: HTMLElement, label: string) => {
    const control = within(dialog).getByLabelText(label);
    return control.parentElement!.querySelector('.field-error')?.textContent ?? null;
  };

  it("clears a failed sign-in's message once the administrator is enrolled", async () => {
    const { fill, submit } = await openDialogAfterFailure();
    fill({
      'Recovery code': 'ABCD-EFGH',
      Username: 'newadmin',
      'Full name': 'New Admin',
      Passphrase: 'long enough phrase',
      'Repeat the passphrase': 'long enough phrase',
    });
    submit();
    await flush();
    expect(screen.queryByRole('dialog')).toBeNull();
    expect(formStatus().textContent).toBe(
      'The administrator was added: sign in with the new account and set a new recovery code.',
    );
    expect(screen.queryByText('Wrong username or passphrase.')).toBeNull();
    expect(screen.queryByRole('alert')).toBeNull();
  });

  it('checks the required fields and the repeat before calling anything', () => {
    const { dialog, fill, submit, bridge } = openDialog(() => null);
    fill({ Passphrase: 'one', 'Repeat the passphrase': 'two' });
    submit();
    expect(errorOf(dialog, 'Recovery code')).toBe('Required.');
    expect(errorOf(dialog, 'Username')).toBe('Required.');
    expect(errorOf(dialog, 'Full name')).toBe('Required.');
    expect(errorOf(dialog, 'Repeat the passphrase')).toBe("The passphrases don't match.");
    expect(bridge.count('use_recovery_code')).toBe(0);
  });

  it("drops a field's error when that field is edited", () => {
    const { dialog, fill, submit } = openDialog(() => null);
    fill({ Passphrase: 'one', 'Repeat the passphrase': 'two' });
    submit();
    fill({ 'Recovery code': 'ABCD', 'Repeat the passphrase': 'one' });
    expect(errorOf(dialog, 'Recovery code')).toBeNull();
    expect(errorOf(dialog, 'Repeat the passphrase')).toBeNull();
    expect(errorOf(dialog, 'Username')).toBe('Required.');
    expect(errorOf(dialog, 'Full name')).toBe('Required.');
  });

  it('enrols the administrator and tells the sign-in screen, which says so', async () => {
    const { fill, submit, bridge } = openDialog(() => null);
    fill({
      'Recovery code': ' abcd-efgh ',
      Username: ' newadmin ',
      'Full name': ' New Admin ',
      Passphrase: 'long enough phrase',
      'Repeat the passphrase': 'long enough phrase',
    });
    submit();
    await flush();
    expect(bridge.calls.find((c) => c.command === 'use_recovery_code')!.args).toEqual({
      code: ' abcd-efgh ',
      member: { username: 'newadmin', displayName: 'New Admin', role: 'admin', department: null },
      passphrase: 'long enough phrase',
    });
    expect(screen.queryByRole('dialog')).toBeNull();
    expect(formStatus().textContent).toBe(
      'The administrator was added: sign in with the new account and set a new recovery code.',
    );
  });

  it.each([
    [commandError('wrong_credentials'), 'Recovery code', "That isn't this vault's recovery code, or it was used."],
    [
      commandError('invalid', { field: 'code', reason: 'typo' }),
      'Recovery code',
      'The code has a typo: check its characters.',
    ],
    [commandError('invalid', { field: 'username', reason: 'already taken' }), 'Username', 'This username is taken.'],
    [
      commandError('invalid', { field: 'passphrase', reason: 'too common' }),
      'Passphrase',
      'Too common; choose another.',
    ],
  ])('puts %j under %s and empties both passphrases', async (failure, label, text) => {
    const { dialog, fill, submit } = openDialog(() => {
      throw failure;
    });
    fill({ 'Recovery code': 'x', Username: 'a', 'Full name': 'b', Passphrase: 'p', 'Repeat the passphrase': 'p' });
    submit();
    await flush();
    expect(errorOf(dialog, label)).toBe(text);
    expect((within(dialog).getByLabelText('Passphrase') as HTMLInputElement).value).toBe('');
    expect((within(dialog).getByLabelText('Repeat the passphrase') as HTMLInputElement).value).toBe('');
    expect(within(dialog).queryByRole('alert')).toBeNull();
  });

  it.each([
    [
      commandError('invalid', { field: 'department', reason: 'required for clinical staff' }),
      'Check the entered data. (code: invalid)',
    ],
    [commandError('throttled', { retryAfterSecs: 30 }), 'Too many attempts. Wait and try again. (code: throttled)'],
  ])('shows %j as the general error', async (failure, text) => {
    const { dialog, fill, submit } = openDialog(() => {
      throw failure;
    });
    fill({ 'Recovery code': 'x', Username: 'a', 'Full name': 'b' });
    submit();
    await flush();
    expect(within(dialog).getByRole('alert').textContent).toBe(text);
  });

  it('ignores Escape while busy and closes on Cancel otherwise', async () => {
    const answer = deferred();
    const { dialog, fill, submit } = openDialog(() => answer.promise);
    fill({ 'Recovery code': 'x', Username: 'a', 'Full name': 'b' });
    submit();
    fireEvent.keyDown(dialog, { key: 'Escape' });
    expect(screen.getByRole('dialog')).toBe(dialog);
    answer.reject(commandError('storage'));
    await flush();
    fireEvent.click(within(dialog).getByRole('button', { name: 'Cancel' }));
    expect(screen.queryByRole('dialog')).toBeNull();
  });
});

describe('RestoreBackupDialog', () => {
  const preview = (sameVault: boolean | null): BackupPreview => ({
    id: 'halvorium-backup-20260301T101500Z',
    createdAt: '2026-03-01T10:15:00Z',
    auditEntries: 1234,
    sameVault,
  });

  function openDialog(handlers: Record<string, (args: Record<string, unknown>) => unknown>) {
    const utils = show({}, handlers);
    fireEvent.click(screen.getByRole('button', { name: 'Restore from a backup…' }));
    const dialog = screen.getByRole('alertdialog', { name: 'Restore from a backup' });
    return { ...utils, dialog };
  }
  const restoreButton = (dialog: HTMLElement) =>
    within(dialog).getByRole('button', { name: 'Restore' }) as HTMLButtonElement;

  it('shows the chosen backup, its verdict and the sign-in fields, and restores with a trimmed name', async () => {
    const { dialog, bridge, onRestored } = openDialog({
      choose_backup: () => preview(true),
      restore_backup: () => null,
    });
    expect(restoreButton(dialog).disabled).toBe(true);
    fireEvent.click(within(dialog).getByRole('button', { name: 'Choose backup folder…' }));
    await flush();
    expect(within(dialog).getByRole('button', { name: 'Choose another…' })).toBeTruthy();
    expect(dialog.querySelector('dl.kv')!.textContent).toContain('halvorium-backup-20260301T101500Z');
    expect(dialog.querySelector('dl.kv')!.textContent).toContain('1234');
    const verdict = within(dialog).getByRole('status');
    expect(verdict.textContent).toContain('A backup of the vault on this computer.');
    // The warning is one block of text beside its icon, not two columns.
    const texts = [...verdict.children].filter((child) => child.tagName === 'SPAN');
    expect(texts).toHaveLength(1);
    expect(texts[0]!.textContent).toMatch(/won't be in it\. Members removed since the backup stay removed/);
    fireEvent.change(within(dialog).getByLabelText('Username'), { target: { value: ' admin ' } });
    fireEvent.change(within(dialog).getByLabelText('Your passphrase at the time of the backup'), {
      target: { value: 'pw' },
    });
    const button = restoreButton(dialog);
    fireEvent.click(button);
    expect(button.textContent).toBe('Checking and restoring…');
    await flush();
    expect(bridge.calls.find((c) => c.command === 'restore_backup')!.args).toEqual({
      username: 'admin',
      passphrase: 'pw',
    });
    expect(onRestored).toHaveBeenCalledTimes(1);
  });

  it('names the members whose passphrases changed since the backup, and goes on only when told', async () => {
    const { dialog, onRestored } = openDialog({
      choose_backup: () => preview(true),
      restore_backup: () => ({
        passphrasesNotRestored: [
          { id: '0190a8c4-0000-7000-8000-000000000001', username: 'nurse.ira', displayName: 'Ірина Медсестра' },
          { id: '0190a8c4-0000-7000-8000-000000000002', username: 'dr.petro', displayName: 'Петро Лікар' },
        ],
      }),
    });
    fireEvent.click(within(dialog).getByRole('button', { name: 'Choose backup folder…' }));
    await flush();
    // Before the restore, the confirmation says what is carried over and what can't be.
    expect(within(dialog).getByRole('status').textContent).toContain("Passphrases changed since can't be kept");
    fireEvent.change(within(dialog).getByLabelText('Username'), { target: { value: 'admin' } });
    fireEvent.change(within(dialog).getByLabelText('Your passphrase at the time of the backup'), {
      target: { value: 'pw' },
    });
    fireEvent.click(restoreButton(dialog));
    await flush();
    expect(onRestored).not.toHaveBeenCalled();
    const shown = screen.getByRole('alertdialog', { name: 'Restore from a backup' });
    expect(within(shown).getByRole('status').textContent).toContain(
      'These members changed their passphrase after the backup was made',
    );
    expect(Array.from(shown.querySelectorAll('li')).map((li) => li.textContent)).toEqual([
      'Ірина Медсестра (nurse.ira)',
      'Петро Лікар (dr.petro)',
    ]);
    expect(within(shown).queryByLabelText('Your passphrase at the time of the backup')).toBeNull();
    fireEvent.click(within(shown).getByRole('button', { name: 'Continue' }));
    expect(onRestored).toHaveBeenCalledTimes(1);
  });

  it('says when the replaced vault was damaged or its log failed its check, with or without names', async () => {
    const member = { id: '0190a8c4-0000-7000-8000-000000000002', username: 'dr.petro', displayName: 'Петро Лікар' };
    for (const passphrasesNotRestored of [[], [member]]) {
      const { dialog, onRestored } = openDialog({
        choose_backup: () => preview(true),
        restore_backup: () => ({ passphrasesNotRestored, liveLogUnread: true }),
      });
      fireEvent.click(within(dialog).getByRole('button', { name: 'Choose backup folder…' }));
      await flush();
      fireEvent.change(within(dialog).getByLabelText('Username'), { target: { value: 'admin' } });
      fireEvent.change(within(dialog).getByLabelText('Your passphrase at the time of the backup'), {
        target: { value: 'pw' },
      });
      fireEvent.click(restoreButton(dialog));
      await flush();
      expect(onRestored).not.toHaveBeenCalled();
      const shown = screen.getByRole('alertdialog', { name: 'Restore from a backup' });
      const notes = within(shown)
        .getAllByRole('status')
        .map((node) => node.textContent);
      expect(notes[0]).toBe(
        'The vault was restored. The vault it replaced was damaged, or its audit log failed its check after the backup was made, so not all it recorded since could be trusted: members removed or recovery codes used since may be back. Check the staff and set a new recovery code.',
      );
      expect(notes).toHaveLength(passphrasesNotRestored.length === 0 ? 1 : 2);
      expect(Array.from(shown.querySelectorAll('li')).map((li) => li.textContent)).toEqual(
        passphrasesNotRestored.map((m) => `${m.displayName} (${m.username})`),
      );
      fireEvent.click(within(shown).getByRole('button', { name: 'Continue' }));
      expect(onRestored).toHaveBeenCalledTimes(1);
      cleanup();
    }
  });

  it('says a backup becomes the vault where none can be read, and refuses a backup of another vault', async () => {
    let answer = preview(null);
    const { dialog } = openDialog({ choose_backup: () => answer });
    fireEvent.click(within(dialog).getByRole('button', { name: 'Choose backup folder…' }));
    await flush();
    expect(within(dialog).getByRole('status').textContent).toContain(
      'There is no vault on this computer that can be read',
    );
    answer = preview(false);
    fireEvent.click(within(dialog).getByRole('button', { name: 'Choose another…' }));
    await flush();
    expect(within(dialog).getByRole('alert').textContent).toBe(
      "This is a backup of another vault: it can't replace the vault on this computer.",
    );
    expect(within(dialog).queryByLabelText('Username')).toBeNull();
    expect(restoreButton(dialog).disabled).toBe(true);
  });

  it('keeps the earlier choice when the picker is cancelled, and forgets it when choosing fails', async () => {
    const answers: unknown[] = [preview(true), null, commandError('integrity')];
    const { dialog } = openDialog({
      choose_backup: () => {
        const next = answers.shift();
        if (next && typeof next === 'object' && 'code' in next) throw next;
        return next;
      },
    });
    fireEvent.click(within(dialog).getByRole('button', { name: 'Choose backup folder…' }));
    await flush();
    fireEvent.click(within(dialog).getByRole('button', { name: 'Choose another…' }));
    await flush();
    expect(dialog.querySelector('dl.kv')).not.toBeNull();
    fireEvent.click(within(dialog).getByRole('button', { name: 'Choose another…' }));
    await flush();
    expect(dialog.querySelector('dl.kv')).toBeNull();
    expect(within(dialog).getByRole('alert').textContent).toBe(
      'This backup failed its checks (damaged, incomplete, changed or of another vault). Nothing was changed.',
    );
  });

  it.each([
    [commandError('wrong_credentials'), 'Wrong username or passphrase.'],
    [commandError('throttled', { retryAfterSecs: 12.1 }), 'Too many failed attempts. Try again in 13 s.'],
    [commandError('forbidden'), 'Only an administrator can replace the vault on this computer.'],
    [commandError('busy'), 'A backup is already running. (code: busy)'],
  ])('shows the restore failure %j and empties the passphrase', async (failure, text) => {
    const { dialog, onRestored } = openDialog({
      choose_backup: () => preview(true),
      restore_backup: () => {
        throw failure;
      },
    });
    fireEvent.click(within(dialog).getByRole('button', { name: 'Choose backup folder…' }));
    await flush();
    fireEvent.change(within(dialog).getByLabelText('Username'), { target: { value: 'admin' } });
    fireEvent.change(within(dialog).getByLabelText('Your passphrase at the time of the backup'), {
      target: { value: 'pw' },
    });
    fireEvent.submit(dialog.querySelector('form')!);
    await flush();
    expect(within(dialog).getByRole('alert').textContent).toBe(text);
    expect((within(dialog).getByLabelText('Your passphrase at the time of the backup') as HTMLInputElement).value).toBe(
      '',
    );
    expect((within(dialog).getByLabelText('Username') as HTMLInputElement).value).toBe('admin');
    expect(onRestored).not.toHaveBeenCalled();
  });
  it('says which passphrase each field wants, and sends the current one only when typed', async () => {
    for (const current of ['', 'the new one']) {
      const { dialog, bridge } = openDialog({
        choose_backup: () => preview(true),
        restore_backup: () => null,
      });
      fireEvent.click(within(dialog).getByRole('button', { name: 'Choose backup folder…' }));
      await flush();
      expect(within(dialog).queryByLabelText('Passphrase')).toBeNull();
      fireEvent.change(within(dialog).getByLabelText('Username'), { target: { value: 'admin' } });
      fireEvent.change(within(dialog).getByLabelText('Your passphrase at the time of the backup'), {
        target: { value: 'old' },
      });
      const field = within(dialog).getByLabelText('Your passphrase on this computer now');
      expect(dialog.textContent).toContain('Only if you changed it after the backup was made.');
      fireEvent.change(field, { target: { value: current } });
      fireEvent.click(restoreButton(dialog));
      await flush();
      expect(bridge.calls.find((c) => c.command === 'restore_backup')!.args).toEqual(
        current === ''
          ? { username: 'admin', passphrase: 'old' }
          : { username: 'admin', passphrase: 'old', currentPassphrase: current },
      );
      cleanup();
    }
    // Without a vault on this computer there is no account there to prove.
    const { dialog } = openDialog({ choose_backup: () => preview(null) });
    fireEvent.click(within(dialog).getByRole('button', { name: 'Choose backup folder…' }));
    await flush();
    expect(within(dialog).getByLabelText('Passphrase')).toBeTruthy();
    expect(within(dialog).queryByLabelText('Your passphrase on this computer now')).toBeNull();
  });

  it('asks for the current passphrase when the account here was not opened, never calling her no administrator', async () => {
    const { dialog } = openDialog({
      choose_backup: () => preview(true),
      restore_backup: () => {
        throw commandError('invalid', { field: 'currentPassphrase' });
      },
    });
    fireEvent.click(within(dialog).getByRole('button', { name: 'Choose backup folder…' }));
    await flush();
    fireEvent.change(within(dialog).getByLabelText('Username'), { target: { value: 'admin' } });
    fireEvent.change(within(dialog).getByLabelText('Your passphrase at the time of the backup'), {
      target: { value: 'old' },
    });
    fireEvent.change(within(dialog).getByLabelText('Your passphrase on this computer now'), {
      target: { value: 'wrong' },
    });
    fireEvent.click(restoreButton(dialog));
    await flush();
    const text = within(dialog).getByRole('alert').textContent!;
    expect(text).toBe(
      'Your account in the vault on this computer wasn\'t opened: if you changed your passphrase after the backup was made, type the one you use now under "Your passphrase on this computer now".',
    );
    expect(text).not.toContain('administrator');
    expect((within(dialog).getByLabelText('Your passphrase on this computer now') as HTMLInputElement).value).toBe('');
  });
});
