import { cleanup, fireEvent, screen, within } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import type { SessionInfo, StaffMember } from '../../api/types';
import { commandError, deferred, installBridge, removeBridge } from '../../test/bridge';
import { SESSION } from '../../test/fixtures';
import { flush, renderScreen } from '../../test/render';
import { StaffPanel } from './StaffPanel';

vi.setConfig({ testTimeout: 30_000 });

afterEach(() => {
  cleanup();
  removeBridge();
});

const ADMIN: SessionInfo = {
  ...SESSION,
  user: { ...SESSION.user, id: 'admin-1', role: 'admin', department: null, displayName: 'Анна Адмін' },
  permissions: { ...SESSION.permissions, readClinical: false, manageVault: true, grantClinicalAccess: false },
};
const DOCTOR = SESSION;

function member(id: string, displayName: string, extra: Partial<StaffMember> = {}): StaffMember {
  return {
    id,
    username: id,
    displayName,
    role: 'nurse',
    department: 'surgery',
    canSignIn: true,
    clinicalAccess: 'granted',
    keyFingerprint: `fp-${id}`,
    ...extra,
  };
}

const STAFF = [
  member('k', 'Коваль Ольга'),
  member('i', 'Іваненко Петро', { clinicalAccess: 'awaitingGrant' }),
  member('y', 'Игнатенко Юлія', {
    role: 'doctor',
    department: 'trauma',
    canSignIn: false,
    clinicalAccess: 'awaitingSignIn',
  }),
  member('admin-1', 'Анна Адмін', { role: 'admin', department: null, clinicalAccess: 'notClinical' }),
];

type Handler = (args: Record<string, unknown>) => unknown;

async function show(session: SessionInfo, handlers: Record<string, Handler> = {}, language: 'en' | 'uk' = 'en') {
  const bridge = installBridge({
    list_staff: () => STAFF,
    recovery_status: () => ({ set: true, used: false }),
    ...handlers,
  });
  const utils = renderScreen(<StaffPanel />, { session, language });
  await flush();
  return { ...utils, bridge };
}

const rows = () => Array.from(document.querySelectorAll('tbody tr')) as HTMLElement[];
const names = () => rows().map((r) => r.querySelector('strong')!.textContent);
const rowOf = (name: string) => rows().find((r) => r.querySelector('strong')!.textContent === name)!;
const button = (name: string) => screen.getByRole('button', { name }) as HTMLButtonElement;

describe('StaffPanel list', () => {
  it('orders by the Ukrainian collation and shows each access state', async () => {
    await show(ADMIN, {}, 'uk');
    expect(names()).toEqual(['Анна Адмін', 'Игнатенко Юлія', 'Іваненко Петро', 'Коваль Ольга']);
    cleanup();
    await show(ADMIN);
    expect(rowOf('Коваль Ольга').children[2]!.textContent).toBe('Granted');
    expect(rowOf('Іваненко Петро').querySelector('.badge-warning')!.textContent).toBe('Awaiting a doctor');
    const y = rowOf('Игнатенко Юлія');
    expect(y.children[1]!.textContent).toBe('Doctor · Trauma No account here');
    expect(y.children[2]!.textContent).toBe('Waiting for their sign-in');
    expect(rowOf('Анна Адмін').children[2]!.textContent).toBe('—');
  });

  it('gives an administrator Remove on every row but their own, the add and key buttons and the recovery card', async () => {
    await show(ADMIN);
    expect(within(rowOf('Анна Адмін')).queryByRole('button')).toBeNull();
    expect(screen.getAllByRole('button', { name: 'Remove…' })).toHaveLength(3);
    expect(screen.queryByRole('button', { name: 'Grant access…' })).toBeNull();
    expect(button('Add staff member…')).toBeTruthy();
    expect(document.querySelector('.recovery-card')!.textContent).toContain('A recovery code is set.');
  });

  it('gives a doctor the grant buttons only', async () => {
    await show(DOCTOR);
    expect(screen.getAllByRole('button').map((b) => b.textContent)).toEqual(['Grant access…']);
    expect(document.querySelector('.recovery-card')).toBeNull();
    expect(document.querySelector('p.secondary')!.textContent).toMatch(/^Doctors and nurses/);
  });

  it('shows a refused list in its place', async () => {
    await show(DOCTOR, {
      list_staff: () => {
        throw commandError('forbidden');
      },
    });
    expect(screen.getByRole('alert').textContent).toMatch(/\(code: forbidden\)$/);
  });
});

describe('StaffPanel dialogs', () => {
  it('grants access, reloads the list and refreshes the session', async () => {
    const lists = [STAFF, STAFF.map((m) => (m.id === 'i' ? { ...m, clinicalAccess: 'awaitingSignIn' as const } : m))];
    const { bridge, context } = await show(DOCTOR, {
      list_staff: () => lists.shift(),
      grant_clinical_access: () => ({ ...STAFF[1], clinicalAccess: 'awaitingSignIn' }),
      session: () => ({ ...DOCTOR, pendingGrants: 0 }),
    });
    fireEvent.click(button('Grant access…'));
    const dialog = screen.getByRole('alertdialog', { name: 'Clinical access: Іваненко Петро' });
    expect(dialog.querySelector('code.fingerprint-block')!.textContent).toBe('fp-i');
    fireEvent.click(within(dialog).getByRole('button', { name: 'Grant access' }));
    await flush();
    expect(bridge.calls.find((c) => c.command === 'grant_clinical_access')!.args).toEqual({ staffId: 'i' });
    expect(screen.getByText('Іваненко Петро gets access at their next sign-in.')).toBeTruthy();
    expect(rowOf('Іваненко Петро').children[2]!.textContent).toBe('Waiting for their sign-in');
    expect(context.update).toHaveBeenCalledWith({ ...DOCTOR, pendingGrants: 0 });
  });

  it('words removal of an administrator and of a nurse, stays busy on success, shows a refusal', async () => {
    const removal = deferred();
    const { bridge } = await show(ADMIN, {
      list_staff: () => [
        ...STAFF,
        member('admin-2', 'Борис Адмін', { role: 'admin', department: null, clinicalAccess: 'notClinical' }),
      ],
      remove_staff: (args) =>
        args.staffId === 'k' ? removal.promise : Promise.reject(commandError('invalid', { reason: 'last clinician' })),
    });
    fireEvent.click(within(rowOf('Борис Адмін')).getByRole('button'));
    let dialog = screen.getByRole('alertdialog');
    expect(dialog.querySelector('p.secondary')!.textContent).not.toContain('clinical key');
    fireEvent.click(within(dialog).getByRole('button', { name: 'Cancel' }));

    fireEvent.click(within(rowOf('Коваль Ольга')).getByRole('button'));
    dialog = screen.getByRole('alertdialog', { name: 'Remove staff member: Коваль Ольга' });
    expect(dialog.querySelector('p.secondary')!.textContent).toMatch(/next sign-in\. .*The clinical key changes/);
    fireEvent.click(within(dialog).getByRole('button', { name: 'Remove and change the keys' }));
    removal.resolve(null);
    await flush();
    expect(bridge.calls.find((c) => c.command === 'remove_staff')!.args).toEqual({ staffId: 'k' });
    expect((within(dialog).getByRole('button', { name: 'Cancel' }) as HTMLButtonElement).disabled).toBe(true);
  });

  it('changes the keys, and a refusal shows in the dialog', async () => {
    await show(ADMIN, {
      rotate_keys: () => {
        throw commandError('busy');
      },
    });
    fireEvent.click(button("Change the vault's keys…"));
    const dialog = screen.getByRole('alertdialog', { name: "Change the vault's keys" });
    expect(dialog.textContent).toContain('The clinical key changes');
    fireEvent.click(within(dialog).getByRole('button', { name: 'Change the keys' }));
    await flush();
    expect(within(dialog).getByRole('alert').textContent).toMatch(/\(code: busy\)$/);
  });

  it('adds a member in two steps; the back end sends a taken name back to the details', async () => {
    const answers: unknown[] = [
      commandError('invalid', { field: 'username', reason: 'already taken' }),
      member('new', 'Нова Сестра'),
    ];
    const { bridge } = await show(ADMIN, {
      add_staff: () => {
        const next = answers.shift();
        if ((next as { code?: string }).code) throw next;
        return next;
      },
    });
    fireEvent.click(button('Add staff member…'));
    const dialog = screen.getByRole('dialog', { name: 'New staff member' });
    fireEvent.change(within(dialog).getByLabelText('Username'), { target: { value: '   ' } });
    fireEvent.click(within(dialog).getByRole('button', { name: 'Next' }));
    expect(within(dialog).getAllByText('Required.')).toHaveLength(2);
    expect(within(dialog).getByText('Required for clinical staff.')).toBeTruthy();

    fireEvent.change(within(dialog).getByLabelText('Username'), { target: { value: ' nova ' } });
    fireEvent.change(within(dialog).getByLabelText('Full name'), { target: { value: ' Нова Сестра ' } });
    fireEvent.change(within(dialog).getByLabelText('Department'), { target: { value: 'surgery' } });
    fireEvent.click(within(dialog).getByRole('button', { name: 'Next' }));
    expect(within(dialog).getByRole('status').textContent).toBe(
      'Hand the keyboard over: Нова Сестра types their own passphrase.',
    );
    fireEvent.change(within(dialog).getByLabelText('Passphrase'), { target: { value: 'long passphrase one' } });
    fireEvent.change(within(dialog).getByLabelText('Repeat the passphrase'), {
      target: { value: 'long passphrase one' },
    });
    fireEvent.click(within(dialog).getByRole('button', { name: 'Add' }));
    await flush();
    expect(bridge.calls.find((c) => c.command === 'add_staff')!.args).toEqual({
      member: { username: 'nova', displayName: 'Нова Сестра', role: 'nurse', department: 'surgery' },
      passphrase: 'long passphrase one',
    });
    expect(within(dialog).getByLabelText('Username').closest('.field')!.textContent).toContain(
      'This username is taken.',
    );

    fireEvent.click(within(dialog).getByRole('button', { name: 'Next' }));
    expect((within(dialog).getByLabelText('Passphrase') as HTMLInputElement).value).toBe('');
    fireEvent.change(within(dialog).getByLabelText('Passphrase'), { target: { value: 'long passphrase two' } });
    fireEvent.change(within(dialog).getByLabelText('Repeat the passphrase'), {
      target: { value: 'long passphrase two' },
    });
    fireEvent.click(within(dialog).getByRole('button', { name: 'Add' }));
    await flush();
    expect(screen.queryByRole('dialog')).toBeNull();
    expect(screen.getByText('Account created for Нова Сестра.')).toBeTruthy();
    expect(bridge.count('list_staff')).toBe(2);
  });

  it('creates a recovery code, and closing the dialog discards it and reloads the status', async () => {
    const statuses = [
      { set: false, used: true },
      { set: true, used: false },
    ];
    const { bridge } = await show(ADMIN, {
      recovery_status: () => statuses.shift(),
      create_recovery_code: () => 'ABCD-EFGH-JKLM-NPQR-STUV-WXYZ-2345',
    });
    expect(document.querySelector('.recovery-card .alert-inline.warning')!.textContent).toBe(
      'The recovery code was used: set a new one.',
    );
    fireEvent.click(button('New recovery code…'));
    const dialog = screen.getByRole('alertdialog', { name: 'New recovery code' });
    fireEvent.click(within(dialog).getByRole('button', { name: 'Create the code' }));
    await flush();
    const shown = screen.getByRole('dialog', { name: 'New recovery code' });
    expect(shown.textContent).toContain('2345');
    fireEvent.click(within(shown).getByRole('button', { name: 'Close' }));
    await flush();
    expect(screen.queryByRole('dialog')).toBeNull();
    expect(bridge.count('recovery_status')).toBe(2);
    expect(document.querySelector('.recovery-card')!.textContent).toContain('A recovery code is set.');
  });

  it('Enter in the last-group field confirms only the right group', async () => {
    await show(ADMIN, { create_recovery_code: () => 'ABCD-EFGH-JKMN-PQRS-TVWX-YZ23-4567' });
    fireEvent.click(button('New recovery code…'));
    fireEvent.click(within(screen.getByRole('alertdialog')).getByRole('button', { name: 'Create the code' }));
    await flush();
    const input = screen.getByLabelText("To confirm, type the code's last group") as HTMLInputElement;
    // Enter as the browser handles it: unless the key is taken, the form around the field is submitted.
    const enter = () => {
      if (fireEvent.keyDown(input, { key: 'Enter' })) fireEvent.submit(input.form!);
    };
    for (const typed of ['', 'YZ23', '4568']) {
      fireEvent.change(input, { target: { value: typed } });
      enter();
      await flush();
      expect(screen.getByRole('dialog', { name: 'New recovery code' })).toBeTruthy();
      expect(input.parentElement!.querySelector('.field-error')?.textContent ?? null).toBe(
        typed === '' ? null : "That isn't the code's last group.",
      );
    }
    fireEvent.change(input, { target: { value: ' 4567 ' } });
    enter();
    await flush();
    expect(screen.queryByRole('dialog')).toBeNull();
  });
});
