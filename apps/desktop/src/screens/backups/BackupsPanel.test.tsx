import { cleanup, fireEvent, screen } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import type { BackupSettings, BackupStatus } from '../../api/types';
import { commandError, deferred, installBridge, removeBridge } from '../../test/bridge';
import { flush, renderScreen } from '../../test/render';
import { BackupsPanel } from './BackupsPanel';

vi.setConfig({ testTimeout: 30_000 });

afterEach(() => {
  cleanup();
  removeBridge();
});

const SETTINGS: BackupSettings = {
  destinations: ['/mnt/share-a', '/mnt/share-b', '/mnt/share-c'],
  lastBackupAt: '2026-03-01T10:00:00Z',
  lastBackupId: 'b1',
  due: false,
  logDamaged: false,
};
const statusOf = (settings: Partial<BackupSettings> = {}, running = false): BackupStatus => ({
  settings: { ...SETTINGS, ...settings },
  running,
  lastAttempt: null,
});

type Handler = (args: Record<string, unknown>) => unknown;

async function show(handlers: Record<string, Handler>, language: 'en' | 'uk' = 'en') {
  const bridge = installBridge(handlers);
  const utils = renderScreen(<BackupsPanel />, { language });
  await flush();
  return { ...utils, bridge };
}

const button = (name: string) => screen.getByRole('button', { name }) as HTMLButtonElement;
const allButtons = () => Array.from(document.querySelectorAll('section button')) as HTMLButtonElement[];
const warnings = () => Array.from(document.querySelectorAll('.alert-inline.warning')).map((w) => w.textContent);

describe('BackupsPanel status', () => {
  it('shows Never, no destinations, Back up now disabled and Back up to folder enabled', async () => {
    await show({ backup_status: () => statusOf({ destinations: [], lastBackupAt: null }) });
    expect(document.querySelector('dl.kv')!.textContent).toBe('Last backupNever ');
    expect(screen.getByText('No destinations yet: add a shared folder on another computer.')).toBeTruthy();
    expect(button('Back up now').disabled).toBe(true);
    expect(button('Back up to folder…').disabled).toBe(false);
  });

  it('shows Due before In progress, the destinations in order and the damaged-log warning', async () => {
    await show({ backup_status: () => statusOf({ due: true, logDamaged: true }, true) });
    const badges = Array.from(document.querySelectorAll('dl.kv .badge'));
    expect(badges.map((b) => [b.className, b.textContent])).toEqual([
      ['badge badge-warning', 'Due'],
      ['badge badge-accent', 'In progress'],
    ]);
    expect(Array.from(document.querySelectorAll('.destination-list code')).map((c) => c.textContent)).toEqual(
      SETTINGS.destinations,
    );
    expect(warnings()[0]).toMatch(/^The audit log is damaged/);
    expect(button('Back up now').disabled).toBe(true);
    expect(button('Back up to folder…').disabled).toBe(true);
  });

  it('shows a failed status load with only title and explainer', async () => {
    await show({
      backup_status: () => {
        throw commandError('forbidden');
      },
    });
    expect(screen.getByRole('alert').textContent).toMatch(/\(code: forbidden\)$/);
    expect(screen.queryAllByRole('button')).toHaveLength(0);
  });
});

describe('BackupsPanel actions', () => {
  it('disables every button while Back up now runs and stores to all destinations', async () => {
    const answer = deferred();
    const { bridge } = await show({ backup_status: () => statusOf(), backup_now: () => answer.promise });
    fireEvent.click(button('Back up now'));
    expect(button('Backing up…').disabled).toBe(true);
    expect(button('Back up to folder…').disabled).toBe(true);
    expect(allButtons().every((b) => b.disabled)).toBe(true);
    expect(screen.getAllByRole('button', { name: 'Remove' })).toHaveLength(3);
    answer.resolve({ at: '2026-03-02T10:00:00Z', stored: 3, failed: [] });
    await flush();
    expect(screen.getByText('Backup stored.')).toBeTruthy();
    expect(bridge.count('backup_status')).toBe(2);
    expect(allButtons().every((b) => !b.disabled)).toBe(true);
  });

  it('names the destinations a run could not reach, with no toast', async () => {
    await show({
      backup_status: () => statusOf(),
      backup_now: () => ({
        at: '2026-03-02T10:00:00Z',
        stored: 1,
        failed: [
          { destination: '/mnt/share-a', code: 'io' },
          { destination: '/mnt/share-c', code: 'offline' },
        ],
      }),
    });
    fireEvent.click(button('Back up now'));
    await flush();
    expect(screen.getByRole('alert').textContent).toBe("The backup couldn't be stored in: /mnt/share-a, /mnt/share-c.");
    expect(screen.queryByText('Backup stored.')).toBeNull();
  });

  it('handles a cancelled picker, a deletable folder and then an append-only one', async () => {
    const answers = [null, { settings: SETTINGS, appendOnly: false }, { settings: SETTINGS, appendOnly: true }];
    const { bridge } = await show({ backup_status: () => statusOf(), add_backup_destination: () => answers.shift() });
    fireEvent.click(button('Add destination…'));
    await flush();
    expect(screen.queryByText('Destination added.')).toBeNull();
    expect(warnings()).toEqual([]);
    expect(bridge.count('backup_status')).toBe(2);

    fireEvent.click(button('Add destination…'));
    await flush();
    expect(warnings()[0]).toMatch(/^Backups in this folder can be deleted\./);
    expect(screen.getByText('Destination added.')).toBeTruthy();

    fireEvent.click(button('Add destination…'));
    await flush();
    expect(warnings()).toEqual([]);
  });

  it('names the folder whose backups can be deleted, in either language', async () => {
    let current = ['/mnt/share-a', '/mnt/share-b'];
    const lists = [
      ['/mnt/share-a', 'D:\\Backups', '/mnt/share-b'],
      ['/mnt/share-a', 'D:\\Backups', '/mnt/share-b', '/mnt/locked'],
    ];
    await show({
      backup_status: () => statusOf({ destinations: current }),
      remove_backup_destination: () => ({ ...SETTINGS, destinations: current }),
      add_backup_destination: () => {
        current = lists.shift()!;
        return { settings: { ...SETTINGS, destinations: current }, appendOnly: false };
      },
    });
    const warning = () => document.querySelector('.alert-inline.warning')!;
    fireEvent.click(button('Add destination…'));
    await flush();
    // The list gained it in the middle: the folder named is the new one, not the last.
    expect(warning().textContent).toMatch(/^Backups in this folder can be deleted\..* \(D:\\Backups\)$/);
    expect(warning().querySelector('code')!.textContent).toBe('D:\\Backups');

    fireEvent.click(button('Add destination…'));
    await flush();
    expect(warning().querySelector('code')!.textContent).toBe('/mnt/locked');

    // Removing that folder keeps the warning, no longer naming a folder that isn't a destination.
    current = current.filter((folder) => folder !== '/mnt/locked');
    const remove = [...document.querySelectorAll('.destination-list li')]
      .find((li) => li.textContent!.startsWith('/mnt/locked'))!
      .querySelector('button')!;
    fireEvent.click(remove);
    await flush();
    expect(warning().textContent).toMatch(/^Backups in this folder can be deleted\./);
    expect(warning().querySelector('code')).toBeNull();

    cleanup();
    removeBridge();
    let usb: string[] = [];
    await show(
      {
        backup_status: () => statusOf({ destinations: usb }),
        add_backup_destination: () => {
          usb = ['/mnt/usb'];
          return { settings: { ...SETTINGS, destinations: usb }, appendOnly: false };
        },
      },
      'uk',
    );
    fireEvent.click(button('Додати місце…'));
    await flush();
    expect(warning().textContent).toMatch(/^Копії в цій папці можна видалити\..* \(\/mnt\/usb\)$/);
  });

  it('words the deletable-folder warning in the language in force', async () => {
    const { setLanguage } = await show({
      backup_status: () => statusOf(),
      add_backup_destination: () => ({ settings: SETTINGS, appendOnly: false }),
    });
    fireEvent.click(button('Add destination…'));
    await flush();
    expect(warnings()[0]).toMatch(/^Backups in this folder can be deleted\./);
    setLanguage('uk');
    expect(warnings()[0]).toMatch(/^Копії в цій папці можна видалити\./);
  });

  it('removes a destination; a refusal is shown; a cancelled folder run shows nothing', async () => {
    const { bridge } = await show({
      backup_status: () => statusOf(),
      remove_backup_destination: () => SETTINGS,
      backup_to_folder: () => null,
      add_backup_destination: () => {
        throw commandError('invalid', { field: 'destination', reason: 'duplicate' });
      },
    });
    fireEvent.click(screen.getAllByRole('button', { name: 'Remove' })[1]!);
    await flush();
    expect(bridge.calls.find((c) => c.command === 'remove_backup_destination')!.args).toEqual({
      destination: '/mnt/share-b',
    });
    expect(screen.getByText('Destination removed.')).toBeTruthy();

    fireEvent.click(button('Back up to folder…'));
    await flush();
    expect(screen.queryByRole('alert')).toBeNull();
    expect(screen.queryByText('Backup stored.')).toBeNull();

    fireEvent.click(button('Add destination…'));
    await flush();
    expect(screen.getByRole('alert').textContent).toMatch(/\(code: invalid\)$/);
  });

  it('shows a busy run in words, and locked ends the session view', async () => {
    const codes = ['busy', 'locked'];
    const { context } = await show(
      {
        backup_status: () => statusOf(),
        backup_now: () => {
          throw commandError(codes.shift()!);
        },
      },
      'uk',
    );
    fireEvent.click(button('Створити копію зараз'));
    await flush();
    expect(screen.getByRole('alert').textContent).toBe('Резервне копіювання вже виконується. (код: busy)');
    fireEvent.click(button('Створити копію зараз'));
    await flush();
    expect(context.sessionLost).toHaveBeenCalledTimes(1);
  });
});
