import { act, cleanup, renderHook } from '@testing-library/react';
import type { ReactNode } from 'react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { backendApi } from '../api/client';
import { commandError, deferred, installBridge, removeBridge } from '../test/bridge';
import { SESSION } from '../test/fixtures';
import { SessionProvider, type SessionContextValue } from './session';
import { useBackend } from './useBackend';

afterEach(() => {
  cleanup();
  removeBridge();
});

function inSession() {
  const value: SessionContextValue = {
    session: SESSION,
    lock: vi.fn(),
    sessionLost: vi.fn(),
    update: vi.fn(),
    refreshAlerts: vi.fn(),
  };
  const wrapper = ({ children }: { children?: ReactNode }) => (
    <SessionProvider value={value}>{children}</SessionProvider>
  );
  return { value, wrapper };
}

// Each method with parameters its command accepts; the bridge answers every command alike.
const PARAMS: Partial<Record<keyof typeof backendApi, unknown[]>> = {
  unlock: ['olena', 'pw'],
  restoreBackup: ['olena', 'pw'],
  saveSettings: [{ language: 'en', theme: 'dark', autoLockMinutes: 5, contentProtection: false }],
  listPatients: [{}],
  openChart: ['p-1'],
  emergencyCard: ['p-1'],
  patientSummary: ['p-1', 'en'],
  addRecord: ['p-1', { kind: 'note', noteType: 'progress', title: 'T', text: 'x' }],
  amendRecord: ['r-1', { kind: 'note', noteType: 'progress', title: 'T', text: 'x' }, 'typo'],
  markEnteredInError: ['r-1', 'wrong patient'],
  recordHistory: ['r-1'],
  exportFhir: ['p-1'],
  logPrint: ['p-1'],
  auditPage: [null, 50],
  removeBackupDestination: ['/mnt/b'],
  addStaff: [{ username: 'u', displayName: 'U', role: 'nurse', department: 'surgery' }, 'pw'],
  grantClinicalAccess: ['s-1'],
  changePassphrase: ['a', 'b'],
  createVault: [{}, 'a', {}, 'b'],
  useRecoveryCode: ['c', {}, 'pw'],
  removeStaff: ['s-1'],
  setUpdateSettings: [{ channel: 'beta' }],
  installUpdate: ['0.3.0'],
};
const METHODS = Object.keys(backendApi) as Array<keyof typeof backendApi>;

describe('useBackend', () => {
  it.each(METHODS)('%s: a locked answer ends the session view once and still rejects with it', async (method) => {
    const locked = commandError('locked');
    const bridge = installBridge(
      new Proxy(
        {},
        {
          get: () => () => {
            throw locked;
          },
        },
      ),
    );
    const { value, wrapper } = inSession();
    const { result } = renderHook(() => useBackend(), { wrapper });
    const call = result.current[method] as (...p: unknown[]) => Promise<unknown>;
    await act(async () => {
      await expect(call(...(PARAMS[method] ?? []))).rejects.toBe(locked);
    });
    expect(value.sessionLost).toHaveBeenCalledTimes(1);
    expect(bridge.invoke).toHaveBeenCalledTimes(1);
  });

  it('passes every other answer through untouched and ends nothing', async () => {
    const storage = commandError('storage');
    const status = { settings: {}, running: false, lastAttempt: null };
    installBridge({
      backup_status: () => status,
      backup_now: () => {
        throw storage;
      },
      lock: () => {
        throw 'Command lock not allowed by ACL';
      },
    });
    const { value, wrapper } = inSession();
    const { result } = renderHook(() => useBackend(), { wrapper });
    await act(async () => {
      await expect(result.current.backupStatus()).resolves.toBe(status);
      await expect(result.current.backupNow()).rejects.toBe(storage);
      await expect(result.current.lock()).rejects.toBe('Command lock not allowed by ACL');
    });
    expect(value.sessionLost).not.toHaveBeenCalled();
  });

  it('has the alerts read again after any integrity answer, and after a verification that found damage', async () => {
    const damaged = commandError('integrity', { reason: 'vault_file_damaged' });
    const answers: Array<() => unknown> = [
      () => ({
        ok: false,
        entriesChecked: 4,
        failureSeq: null,
        failureReason: null,
        fileDamaged: true,
        damagedPages: [7],
      }),
      () => ({
        ok: true,
        entriesChecked: 4,
        failureSeq: null,
        failureReason: null,
        fileDamaged: false,
        damagedPages: [],
      }),
    ];
    installBridge({
      add_record: () => {
        throw damaged;
      },
      log_print: () => {
        throw commandError('integrity');
      },
      export_fhir: () => {
        throw commandError('storage');
      },
      verify_audit: () => answers.shift()?.(),
    });
    const { value, wrapper } = inSession();
    const { result } = renderHook(() => useBackend(), { wrapper });
    const record = { kind: 'note', noteType: 'progress', title: 'T', text: 'x' } as const;
    await act(async () => {
      await expect(result.current.addRecord('p-1', record)).rejects.toBe(damaged);
    });
    expect(value.refreshAlerts).toHaveBeenCalledTimes(1);
    await act(async () => {
      await expect(result.current.logPrint('p-1')).rejects.toEqual(commandError('integrity'));
      await expect(result.current.exportFhir('p-1')).rejects.toEqual(commandError('storage'));
    });
    expect(value.refreshAlerts).toHaveBeenCalledTimes(2);
    await act(async () => {
      await result.current.verifyAudit();
    });
    expect(value.refreshAlerts).toHaveBeenCalledTimes(3);
    await act(async () => {
      await result.current.verifyAudit();
    });
    expect(value.refreshAlerts).toHaveBeenCalledTimes(3);
    expect(value.sessionLost).not.toHaveBeenCalled();
  });

  it('keeps one client across renders, and a locked answer after the component went away ends nothing', async () => {
    const answer = deferred();
    installBridge({ verify_audit: () => answer.promise });
    const { value, wrapper } = inSession();
    const { result, rerender, unmount } = renderHook(() => useBackend(), { wrapper });
    const first = result.current;
    rerender();
    expect(result.current).toBe(first);
    const call = first.verifyAudit();
    unmount();
    await act(async () => {
      answer.reject(commandError('locked'));
      await expect(call).rejects.toEqual(commandError('locked'));
    });
    expect(value.sessionLost).not.toHaveBeenCalled();
  });

  it('outside a session it is the plain client: a locked answer just rejects', async () => {
    installBridge({
      unlock: () => {
        throw commandError('locked');
      },
    });
    const { result } = renderHook(() => useBackend());
    await act(async () => {
      await expect(result.current.unlock('olena', 'pw')).rejects.toEqual(commandError('locked'));
    });
  });
});
