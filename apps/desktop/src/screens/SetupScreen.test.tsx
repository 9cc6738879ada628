import { cleanup, fireEvent, screen, within } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { commandError, deferred, installBridge, removeBridge } from '../test/bridge';
import { flush, renderScreen } from '../test/render';
import { normalizeCodeGroup, PRINTING_RECOVERY, RecoveryCodeView } from './RecoveryCodeView';
import { SetupScreen } from './SetupScreen';

afterEach(() => {
  cleanup();
  removeBridge();
  document.documentElement.classList.remove(PRINTING_RECOVERY);
});

const CODE = '7K3Q-M9XA-2B4C-D5E6-F7G8-H9J0-KM12';

function show(handlers: Record<string, (args: Record<string, unknown>) => unknown> = {}, language: 'en' | 'uk' = 'en') {
  const bridge = installBridge({
    app_info: () => ({ version: '0.2.0-alpha.2', sqlcipherVersion: '4.6.1', cryptoProvider: 'openssl 3' }),
    ...handlers,
  });
  const onCreated = vi.fn();
  const onRestored = vi.fn();
  const utils = renderScreen(<SetupScreen onCreated={onCreated} onRestored={onRestored} />, {
    session: null,
    language,
  });
  return { ...utils, bridge, onCreated, onRestored };
}

// The page's heading; a recovery code view adds the print sheet's own outside the root.
const heading = () => document.querySelector('.lock-content h1')!.textContent;
const button = (name: string) => screen.getByRole('button', { name }) as HTMLButtonElement;
const field = (label: string) => screen.getByLabelText(label) as HTMLInputElement;
const type = (label: string, value: string) => fireEvent.change(field(label), { target: { value } });
const errorUnder = (label: string) => field(label).parentElement!.querySelector('.field-error')?.textContent ?? null;

describe('SetupScreen', () => {
  it('welcomes with the three points and the three ways on', () => {
    show();
    expect(heading()).toBe('Welcome to Halvorium');
    expect(document.querySelector('.lock-points-title')).toBeNull();
    expect([...document.querySelectorAll('.lock-points li')].map((li) => li.textContent)).toEqual([
      'Data is encrypted on this device: SQLCipher plus a separate key for every patient.',
      'Works without internet — data never leaves this computer.',
      'Every access is written to a signed audit log.',
    ]);
    expect(button('Create a vault').className).toBe('btn btn-primary btn-lg');
    expect(button('Create demo vault').className).toBe('btn btn-lg');
    expect(button('Restore from a backup…').className).toBe('btn btn-ghost');
    expect(screen.queryByRole('note')).toBeNull();
  });

  it('in Ukrainian', () => {
    show({}, 'uk');
    expect(heading()).toBe('Ласкаво просимо до Halvorium');
  });

  it('creates the demo vault, showing progress with every button off, then restarts the root', async () => {
    const answer = deferred<null>();
    const { onCreated } = show({ create_demo_vault: () => answer.promise });
    fireEvent.click(button('Create demo vault'));
    expect(screen.getByText('Generating keys and synthetic data… This can take up to a minute.')).toBeTruthy();
    for (const name of ['Create a vault', 'Create demo vault', 'Restore from a backup…'])
      expect(button(name).disabled).toBe(true);
    answer.resolve(null);
    await flush();
    expect(onCreated).toHaveBeenCalledTimes(1);
  });

  it('counts vault_exists as done', async () => {
    const { onCreated } = show({
      create_demo_vault: () => {
        throw commandError('vault_exists');
      },
    });
    fireEvent.click(button('Create demo vault'));
    await flush();
    expect(onCreated).toHaveBeenCalledTimes(1);
    expect(screen.queryByRole('alert')).toBeNull();
  });

  it('shows any other failure with the buttons back on', async () => {
    const { onCreated } = show({
      create_demo_vault: () => {
        throw commandError('storage');
      },
    });
    fireEvent.click(button('Create demo vault'));
    await flush();
    expect(onCreated).not.toHaveBeenCalled();
    expect(screen.getByRole('alert').textContent).toBe(
      'The vault could not be created. Storage error. (code: storage)',
    );
    expect(button('Create demo vault').disabled).toBe(false);
  });

  it('opens the restore dialog, whose success restarts with the notice', async () => {
    const { onRestored } = show({
      choose_backup: () => ({ id: 'b1', createdAt: '2026-03-01T10:00:00Z', auditEntries: 3, sameVault: null }),
      restore_backup: () => null,
    });
    fireEvent.click(button('Restore from a backup…'));
    const dialog = screen.getByRole('alertdialog');
    fireEvent.click(within(dialog).getByRole('button', { name: 'Choose backup folder…' }));
    await flush();
    fireEvent.change(within(dialog).getByLabelText('Username'), { target: { value: 'nurse' } });
    fireEvent.change(within(dialog).getByLabelText('Passphrase'), { target: { value: 'pw' } });
    fireEvent.click(within(dialog).getByRole('button', { name: 'Restore' }));
    await flush();
    expect(onRestored).toHaveBeenCalledTimes(1);
    fireEvent.click(within(dialog).getByRole('button', { name: 'Cancel' }));
  });
});

describe('CreateVaultWizard', () => {
  function fillAdmin() {
    type('Username', ' admin ');
    type('Full name', ' Iryna Admin ');
    type('Passphrase', 'admin passphrase 1');
    type('Repeat the passphrase', 'admin passphrase 1');
  }
  function fillDoctor() {
    type('Username', 'dr.shevchenko');
    type('Full name', 'Taras Shevchenko');
    fireEvent.change(field('Department'), { target: { value: 'surgery' } });
    type('Passphrase', 'doctor passphrase 2');
    type('Repeat the passphrase', 'doctor passphrase 2');
  }

  it('asks the administrator without a department, then the doctor with one', () => {
    show();
    fireEvent.click(button('Create a vault'));
    expect(heading()).toBe("The vault's administrator");
    expect(screen.queryByLabelText('Department')).toBeNull();
    expect(document.querySelector('.field-hint')!.textContent).toBe(
      'At least 12 characters; not the username or a common passphrase.',
    );
    fillAdmin();
    fireEvent.click(button('Next'));
    expect(heading()).toBe('The first doctor');
    expect(document.querySelector('.auth-form [role="status"]')!.textContent).toBe(
      'Hand over the keyboard: the doctor types their own passphrase.',
    );
    const select = field('Department') as unknown as HTMLSelectElement;
    expect(Array.from(select.options).map((o) => o.text)).toEqual([
      'No department',
      'Emergency department',
      'Internal medicine',
      'Surgery',
      'Trauma',
      'Neurology',
      'Pediatrics',
    ]);
    expect(screen.getByText('A new vault has no patients: registering patients comes later.')).toBeTruthy();
  });

  it('checks the fields of the step on screen, lets empty passphrases through, and Cancel leaves', () => {
    show();
    fireEvent.click(button('Create a vault'));
    type('Username', '   ');
    type('Passphrase', 'a');
    fireEvent.submit(button('Next').form!);
    expect(errorUnder('Username')).toBe('Required.');
    expect(errorUnder('Full name')).toBe('Required.');
    expect(errorUnder('Repeat the passphrase')).toBe("The passphrases don't match.");
    type('Username', 'admin');
    type('Full name', 'Admin');
    type('Passphrase', '');
    fireEvent.submit(button('Next').form!);
    expect(heading()).toBe('The first doctor');
    type('Username', 'doc');
    type('Full name', 'Doc');
    fireEvent.submit(button('Create the vault').form!);
    expect(errorUnder('Department')).toBe('Required for clinical staff.');
    fireEvent.click(button('Back'));
    expect(document.querySelector('.field-error')).toBeNull();
    fireEvent.click(button('Cancel'));
    expect(heading()).toBe('Welcome to Halvorium');
  });

  it("drops a field's error when that field is edited, also after a refusal moved the step", async () => {
    show({
      create_vault: () => {
        throw commandError('invalid', { field: 'admin.username', reason: 'already taken' });
      },
    });
    fireEvent.click(button('Create a vault'));
    type('Passphrase', 'a');
    fireEvent.click(button('Next'));
    type('Username', 'admin');
    expect(errorUnder('Username')).toBeNull();
    expect(errorUnder('Full name')).toBe('Required.');
    type('Repeat the passphrase', 'a');
    expect(errorUnder('Repeat the passphrase')).toBeNull();
    type('Full name', 'Admin');
    fireEvent.click(button('Next'));
    fillDoctor();
    fireEvent.click(button('Create the vault'));
    await flush();
    expect(heading()).toBe("The vault's administrator");
    expect(errorUnder('Username')).toBe('This username is taken.');
    type('Username', 'admin2');
    expect(errorUnder('Username')).toBeNull();
  });

  it('Back keeps the administrator entries, passphrases included', () => {
    show();
    fireEvent.click(button('Create a vault'));
    fillAdmin();
    fireEvent.click(button('Next'));
    fireEvent.click(button('Back'));
    expect(field('Username').value).toBe(' admin ');
    expect(field('Passphrase').value).toBe('admin passphrase 1');
    expect(field('Repeat the passphrase').value).toBe('admin passphrase 1');
  });

  it('creates the vault with both members, then shows the recovery code until its last group is typed', async () => {
    const { bridge, onCreated } = show({ create_vault: () => CODE });
    fireEvent.click(button('Create a vault'));
    fillAdmin();
    fireEvent.click(button('Next'));
    fillDoctor();
    fireEvent.click(button('Create the vault'));
    expect(screen.getByText('Generating keys… This can take a minute.')).toBeTruthy();
    expect(button('Back').disabled).toBe(true);
    expect(button('Create the vault').disabled).toBe(true);
    await flush();
    expect(bridge.calls.find((c) => c.command === 'create_vault')!.args).toEqual({
      admin: { username: 'admin', displayName: 'Iryna Admin', role: 'admin', department: null },
      adminPassphrase: 'admin passphrase 1',
      doctor: { username: 'dr.shevchenko', displayName: 'Taras Shevchenko', role: 'doctor', department: 'surgery' },
      doctorPassphrase: 'doctor passphrase 2',
    });
    expect(heading()).toBe('Recovery code');
    type("To confirm, type the code's last group", ' km12 ');
    fireEvent.click(button("I've written it down"));
    expect(onCreated).toHaveBeenCalledTimes(1);
  });

  it('puts a refused member field on its step and keeps every passphrase', async () => {
    show({
      create_vault: () => {
        throw commandError('invalid', {
          field: 'admin.username',
          reason: "3-32 characters: a-z first, then a-z, 0-9, '.', '_' or '-'",
        });
      },
    });
    fireEvent.click(button('Create a vault'));
    fillAdmin();
    fireEvent.click(button('Next'));
    fillDoctor();
    fireEvent.click(button('Create the vault'));
    await flush();
    expect(heading()).toBe("The vault's administrator");
    expect(errorUnder('Username')).toBe("3–32 characters: a–z first, then a–z, 0–9, '.', '_' or '-'.");
    expect(field('Username').value).toBe(' admin ');
    expect(field('Passphrase').value).toBe('admin passphrase 1');
    expect(field('Repeat the passphrase').value).toBe('admin passphrase 1');
    fireEvent.click(button('Next'));
    expect(field('Username').value).toBe('dr.shevchenko');
    expect(field('Passphrase').value).toBe('doctor passphrase 2');
  });

  it.each([
    ['doctor', 'The first doctor', "The vault's administrator", 'admin passphrase 1'],
    ['admin', "The vault's administrator", 'The first doctor', 'doctor passphrase 2'],
  ])(
    "a refused %s passphrase empties only that member's passphrase, under its field",
    async (who, refusedTitle, otherTitle, kept) => {
      const answers: Array<() => unknown> = [
        () => {
          throw commandError('invalid', { field: `${who}.passphrase`, reason: 'fewer than 12 characters' });
        },
        () => CODE,
      ];
      const { bridge } = show({ create_vault: () => answers.shift()!() });
      fireEvent.click(button('Create a vault'));
      fillAdmin();
      fireEvent.click(button('Next'));
      fillDoctor();
      fireEvent.click(button('Create the vault'));
      await flush();
      expect(heading()).toBe(refusedTitle);
      expect(errorUnder('Passphrase')).toBe('At least 12 characters.');
      expect(errorUnder('Repeat the passphrase')).toBeNull();
      expect(field('Passphrase').value).toBe('');
      expect(field('Repeat the passphrase').value).toBe('');
      type('Passphrase', 'a longer passphrase 3');
      type('Repeat the passphrase', 'a longer passphrase 3');
      // The other member's entries are as they were typed.
      fireEvent.click(button(who === 'doctor' ? 'Back' : 'Next'));
      expect(heading()).toBe(otherTitle);
      expect(field('Passphrase').value).toBe(kept);
      expect(field('Repeat the passphrase').value).toBe(kept);
      if (who === 'doctor') fireEvent.click(button('Next'));
      fireEvent.click(button('Create the vault'));
      await flush();
      const sent = bridge.calls.filter((c) => c.command === 'create_vault')[1]!.args;
      expect(sent.adminPassphrase).toBe(who === 'admin' ? 'a longer passphrase 3' : 'admin passphrase 1');
      expect(sent.doctorPassphrase).toBe(who === 'doctor' ? 'a longer passphrase 3' : 'doctor passphrase 2');
      expect(heading()).toBe('Recovery code');
    },
  );

  it.each([
    [
      commandError('invalid', { field: 'doctor.username', reason: 'already taken' }),
      'doctor',
      'This username is taken.',
    ],
    [
      commandError('invalid', { field: 'doctor.passphrase', reason: 'fewer than 12 characters' }),
      'doctor',
      'At least 12 characters.',
    ],
  ])('shows %j on the %s step', async (failure, _step, text) => {
    show({
      create_vault: () => {
        throw failure;
      },
    });
    fireEvent.click(button('Create a vault'));
    fillAdmin();
    fireEvent.click(button('Next'));
    fillDoctor();
    fireEvent.click(button('Create the vault'));
    await flush();
    expect(heading()).toBe('The first doctor');
    expect(document.querySelector('.field-error')!.textContent).toBe(text);
  });

  it.each([
    [commandError('vault_exists'), 'A vault already exists. (code: vault_exists)'],
    [commandError('invalid', { field: 'admin.role', reason: 'x' }), 'Check the entered data. (code: invalid)'],
    [commandError('invalid', { field: 'passphrase', reason: 'too common' }), 'Check the entered data. (code: invalid)'],
  ])('shows %j as the general error of the doctor step', async (failure, text) => {
    show({
      create_vault: () => {
        throw failure;
      },
    });
    fireEvent.click(button('Create a vault'));
    fillAdmin();
    fireEvent.click(button('Next'));
    fillDoctor();
    fireEvent.click(button('Create the vault'));
    await flush();
    expect(heading()).toBe('The first doctor');
    expect(screen.getByRole('alert').textContent).toBe(text);
    expect(field('Full name').value).toBe('Taras Shevchenko');
    expect(field('Passphrase').value).toBe('');
    fireEvent.click(button('Back'));
    expect(field('Passphrase').value).toBe('');
  });
});

describe('RecoveryCodeView', () => {
  function view() {
    const onConfirmed = vi.fn();
    const utils = renderScreen(<RecoveryCodeView code={CODE} onConfirmed={onConfirmed} />, { session: null });
    return { ...utils, onConfirmed };
  }

  it('shows the code in groups without dashes, and a print sheet outside the root', () => {
    const { container } = view();
    const code = screen.getByRole('group', { name: 'Recovery code' });
    expect([...code.children].map((g) => g.textContent)).toEqual(CODE.split('-'));
    expect(code.textContent).not.toContain('-');
    expect(screen.getByRole('note').textContent).toContain('Write this code down by hand');
    const sheet = document.body.querySelector(':scope > .print-only.recovery-sheet')!;
    expect(container.contains(sheet)).toBe(false);
    expect(sheet.querySelector('h1')!.textContent).toBe('Halvorium: recovery code');
    expect(sheet.querySelectorAll('.recovery-code > span')).toHaveLength(7);
    cleanup();
    expect(document.querySelector('.recovery-sheet')).toBeNull();
  });

  it.each([' km12 ', 'KM12', 'kmi2', 'KML2'])('accepts the last group typed as %j', (typed) => {
    const { onConfirmed } = view();
    fireEvent.change(screen.getByLabelText("To confirm, type the code's last group"), { target: { value: typed } });
    fireEvent.click(button("I've written it down"));
    expect(onConfirmed).toHaveBeenCalledTimes(1);
  });

  it('accepts O for zero', () => {
    expect(normalizeCodeGroup(' h9jo ')).toBe('H9J0');
  });

  it('refuses another group under the field until the text changes, and waits for a text', () => {
    const { onConfirmed } = view();
    expect(button("I've written it down").disabled).toBe(true);
    const input = screen.getByLabelText("To confirm, type the code's last group");
    fireEvent.change(input, { target: { value: '   ' } });
    expect(button("I've written it down").disabled).toBe(true);
    fireEvent.change(input, { target: { value: 'H9J0' } });
    fireEvent.click(button("I've written it down"));
    expect(onConfirmed).not.toHaveBeenCalled();
    expect(input.parentElement!.querySelector('.field-error')!.textContent).toBe("That isn't the code's last group.");
    fireEvent.change(input, { target: { value: 'H9J' } });
    expect(input.parentElement!.querySelector('.field-error')).toBeNull();
  });

  it('takes Enter in the field for the button, never letting it through to a form', () => {
    const { onConfirmed } = view();
    const input = screen.getByLabelText("To confirm, type the code's last group");
    const enter = () => fireEvent.keyDown(input, { key: 'Enter' });
    expect(enter()).toBe(false);
    expect(input.parentElement!.querySelector('.field-error')).toBeNull();
    fireEvent.change(input, { target: { value: 'H9J0' } });
    expect(enter()).toBe(false);
    expect(input.parentElement!.querySelector('.field-error')!.textContent).toBe("That isn't the code's last group.");
    expect(onConfirmed).not.toHaveBeenCalled();
    fireEvent.change(input, { target: { value: 'km12' } });
    enter();
    expect(onConfirmed).toHaveBeenCalledTimes(1);
  });

  it('prints with the recovery class on the root until the print ends', () => {
    const print = vi.spyOn(window, 'print').mockImplementation(() => {
      expect(document.documentElement.classList.contains(PRINTING_RECOVERY)).toBe(true);
    });
    view();
    fireEvent.click(button('Print'));
    expect(print).toHaveBeenCalledTimes(1);
    window.dispatchEvent(new Event('afterprint'));
    expect(document.documentElement.classList.contains(PRINTING_RECOVERY)).toBe(false);
    // The listener went with the first print.
    document.documentElement.classList.add(PRINTING_RECOVERY);
    window.dispatchEvent(new Event('afterprint'));
    expect(document.documentElement.classList.contains(PRINTING_RECOVERY)).toBe(true);
  });
});
