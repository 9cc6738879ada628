import { readFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { afterEach, describe, expect, it } from 'vitest';
import { commandError, installBridge, removeBridge } from '../test/bridge';
import { backendApi, invokeCommand, isCommandError, normalizeCommandError } from './client';
import type { ClinicalRecord, NewMember, Settings } from './types';

afterEach(removeBridge);

describe('invokeCommand', () => {
  it('hands the call to the bridge and returns its result unchanged', async () => {
    const result = { exists: true, demo: false, demoAccounts: [] };
    const bridge = installBridge({ vault_status: () => result });
    await expect(invokeCommand('vault_status')).resolves.toBe(result);
    expect(bridge.invoke).toHaveBeenCalledWith('vault_status', {}, undefined);
  });

  it('rejects with exactly what the command failed with', async () => {
    const failure = commandError('throttled', { retryAfterSecs: 30 });
    installBridge({
      unlock: () => {
        throw failure;
      },
    });
    await expect(invokeCommand('unlock', { username: 'a' })).rejects.toBe(failure);
    await expect(invokeCommand('session')).rejects.toBe('Command session not found');
  });

  it('rejects, rather than throwing synchronously, when the bridge is missing', async () => {
    removeBridge();
    const call = invokeCommand('session');
    await expect(call).rejects.toBeInstanceOf(Error);
    await expect(invokeCommand('session').catch(normalizeCommandError)).resolves.toEqual({
      code: 'unknown',
    });
  });
});

const PERMISSIONS = join(dirname(fileURLToPath(import.meta.url)), '../../shell/permissions/app.json');

describe('backendApi', () => {
  const settings: Settings = { language: 'en', theme: 'dark', autoLockMinutes: 7, contentProtection: false };
  const admin: NewMember = { username: 'admin', displayName: 'A', role: 'admin', department: null };
  const doctor: NewMember = { username: 'doc', displayName: 'D', role: 'doctor', department: 'surgery' };
  const record = { kind: 'note', noteType: 'progress', title: 'T', text: 'x' } as ClinicalRecord;
  const request = { reason: 'other', justification: 'checking the chart' } as const;
  const P = 'p-1';
  const R = 'r-1';

  // method, its positional parameters, the command and the arguments sent
  const table: Array<[keyof typeof backendApi, unknown[], string, Record<string, unknown>]> = [
    ['appInfo', [], 'app_info', {}],
    ['vaultStatus', [], 'vault_status', {}],
    ['createDemoVault', [], 'create_demo_vault', {}],
    ['unlock', ['olena', ' pass '], 'unlock', { username: 'olena', passphrase: ' pass ' }],
    ['lock', [], 'lock', {}],
    ['session', [], 'session', {}],
    ['touch', [], 'touch', {}],
    ['getSettings', [], 'get_settings', {}],
    ['saveSettings', [settings], 'save_settings', { settings }],
    ['listPatients', [{ text: 'ко', limit: 6 }], 'list_patients', { query: { text: 'ко', limit: 6 } }],
    ['openChart', [P], 'open_chart', { patientId: P, breakGlass: null }],
    ['openChart', [P, request], 'open_chart', { patientId: P, breakGlass: request }],
    ['emergencyCard', [P], 'emergency_card', { patientId: P, breakGlass: null }],
    ['emergencyCard', [P, request], 'emergency_card', { patientId: P, breakGlass: request }],
    ['patientSummary', [P, 'en'], 'patient_summary', { patientId: P, language: 'en' }],
    ['addRecord', [P, record], 'add_record', { patientId: P, record }],
    ['amendRecord', [R, record, 'typo fixed'], 'amend_record', { recordId: R, record, reason: 'typo fixed' }],
    ['markEnteredInError', [R, 'wrong patient'], 'mark_entered_in_error', { recordId: R, reason: 'wrong patient' }],
    ['recordHistory', [R], 'record_history', { recordId: R }],
    ['exportFhir', [P], 'export_fhir', { patientId: P }],
    ['logPrint', [P], 'log_print', { patientId: P }],
    ['auditPage', [null, 50], 'audit_page', { before: null, limit: 50 }],
    ['auditPage', [120, 25], 'audit_page', { before: 120, limit: 25 }],
    ['verifyAudit', [], 'verify_audit', {}],
    ['acknowledgeRollback', [], 'acknowledge_rollback', {}],
    ['backupStatus', [], 'backup_status', {}],
    ['backupNow', [], 'backup_now', {}],
    ['backupToFolder', [], 'backup_to_folder', {}],
    ['addBackupDestination', [], 'add_backup_destination', {}],
    ['removeBackupDestination', ['/mnt/b'], 'remove_backup_destination', { destination: '/mnt/b' }],
    ['chooseBackup', [], 'choose_backup', {}],
    ['restoreBackup', ['olena', 'pw'], 'restore_backup', { username: 'olena', passphrase: 'pw' }],
    ['listStaff', [], 'list_staff', {}],
    ['addStaff', [doctor, 'pw'], 'add_staff', { member: doctor, passphrase: 'pw' }],
    ['grantClinicalAccess', ['s-1'], 'grant_clinical_access', { staffId: 's-1' }],
    ['changePassphrase', ['old', 'new one'], 'change_passphrase', { current: 'old', new: 'new one' }],
    [
      'createVault',
      [admin, 'apw', doctor, 'dpw'],
      'create_vault',
      { admin, adminPassphrase: 'apw', doctor, doctorPassphrase: 'dpw' },
    ],
    ['useRecoveryCode', ['abcd', admin, 'pw'], 'use_recovery_code', { code: 'abcd', member: admin, passphrase: 'pw' }],
    ['createRecoveryCode', [], 'create_recovery_code', {}],
    ['recoveryStatus', [], 'recovery_status', {}],
    ['removeStaff', ['s-1'], 'remove_staff', { staffId: 's-1' }],
    ['rotateKeys', [], 'rotate_keys', {}],
    ['updateStatus', [], 'update_status', {}],
    ['checkForUpdate', [], 'check_for_update', {}],
    ['setUpdateSettings', [{ channel: 'beta' }], 'set_update_settings', { settings: { channel: 'beta' } }],
    ['installUpdate', ['0.3.0'], 'install_update', { version: '0.3.0' }],
    ['codeCatalog', [], 'code_catalog', {}],
    ['syncStatus', [], 'sync_status', {}],
  ];

  it.each(table)('%s(%j) calls %s with %j and gives the answer back', async (method, params, command, args) => {
    const answer = { answered: command };
    const bridge = installBridge({ [command]: () => answer });
    const call = backendApi[method] as (...p: unknown[]) => Promise<unknown>;
    await expect(call(...params)).resolves.toBe(answer);
    expect(bridge.calls).toEqual([{ command, args }]);
  });

  it('has one method for each of the 45 commands the page may call, and no other', () => {
    const allowed = (JSON.parse(readFileSync(PERMISSIONS, 'utf8')) as { commands: string[] }).commands;
    expect(allowed).toHaveLength(45);
    expect(Object.keys(backendApi)).toHaveLength(45);
    expect(new Set(table.map((row) => row[0]))).toEqual(new Set(Object.keys(backendApi)));
    expect([...new Set(table.map((row) => row[2]))].sort()).toEqual([...allowed].sort());
  });
});

describe('normalizeCommandError', () => {
  const keptAsIs = [
    commandError('invalid', { field: 'username', reason: 'already taken' }),
    { code: 'locked' },
    { code: '', extra: 1 },
  ];
  it.each(keptAsIs)('keeps a command error with all its keys: %j', (value) => {
    expect(isCommandError(value)).toBe(true);
    expect(normalizeCommandError(value)).toBe(value);
  });

  const unknown: unknown[] = [
    'Command vault_status not found',
    'Command unlock not allowed by ACL',
    null,
    undefined,
    42,
    { code: 7 },
    { message: 'boom' },
    new Error('framework failure'),
  ];
  it.each(unknown)('turns %j into code "unknown"', (value) => {
    expect(isCommandError(value)).toBe(false);
    expect(normalizeCommandError(value)).toEqual({ code: 'unknown' });
  });
});
