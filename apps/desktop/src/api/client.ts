import type { CommandArgs, CommandName, CommandResults } from './commands';
import type {
  BreakGlassRequest,
  ClinicalRecord,
  CommandError,
  Language,
  NewMember,
  PatientQuery,
  Settings,
  UpdateSettings,
} from './types';

/** The bridge the desktop shell injects into the page before any script runs. */
export interface HalvoriumBridge {
  invoke(command: string, args?: Record<string, unknown>, options?: unknown): Promise<unknown>;
}

declare global {
  interface Window {
    __HALVORIUM__?: HalvoriumBridge;
  }
}

/**
 * Hands one command call to the bridge and returns its promise unchanged: it
 * resolves with the command's JSON result and rejects with whatever the
 * command failed with (a command error object or a plain text).
 */
export async function invokeCommand<T>(
  command: string,
  args: Record<string, unknown> = {},
  options?: unknown,
): Promise<T> {
  const bridge = window.__HALVORIUM__;
  if (!bridge || typeof bridge.invoke !== 'function') {
    throw new Error('the back-end bridge is not available');
  }
  return (await bridge.invoke(command, args, options)) as T;
}

/** Arguments of `call`: none for a command without any, else its named arguments. */
type CallArgs<C extends CommandName> =
  Record<string, never> extends CommandArgs[C] ? [args?: CommandArgs[C]] : [args: CommandArgs[C]];

/** invokeCommand held to the command description: the command's arguments and result types. */
function call<C extends CommandName>(command: C, ...args: CallArgs<C>): Promise<CommandResults[C]> {
  return invokeCommand<CommandResults[C]>(command, ...(args as [Record<string, unknown>?]));
}

/**
 * One method per command; positional parameters become the named arguments.
 * Screens reach the back end through these methods only.
 */
export const backendApi = {
  appInfo: () => call('app_info'),
  vaultStatus: () => call('vault_status'),
  createDemoVault: () => call('create_demo_vault'),
  unlock: (username: string, passphrase: string) => call('unlock', { username, passphrase }),
  lock: () => call('lock'),
  session: () => call('session'),
  touch: () => call('touch'),
  getSettings: () => call('get_settings'),
  saveSettings: (settings: Settings) => call('save_settings', { settings }),
  listPatients: (query: PatientQuery) => call('list_patients', { query }),
  openChart: (patientId: string, breakGlass: BreakGlassRequest | null = null) =>
    call('open_chart', { patientId, breakGlass }),
  emergencyCard: (patientId: string, breakGlass: BreakGlassRequest | null = null) =>
    call('emergency_card', { patientId, breakGlass }),
  patientSummary: (patientId: string, language: Language) => call('patient_summary', { patientId, language }),
  addRecord: (patientId: string, record: ClinicalRecord) => call('add_record', { patientId, record }),
  amendRecord: (recordId: string, record: ClinicalRecord, reason: string) =>
    call('amend_record', { recordId, record, reason }),
  markEnteredInError: (recordId: string, reason: string) => call('mark_entered_in_error', { recordId, reason }),
  recordHistory: (recordId: string) => call('record_history', { recordId }),
  exportFhir: (patientId: string) => call('export_fhir', { patientId }),
  logPrint: (patientId: string) => call('log_print', { patientId }),
  auditPage: (before: number | null, limit: number) => call('audit_page', { before, limit }),
  verifyAudit: () => call('verify_audit'),
  acknowledgeRollback: () => call('acknowledge_rollback'),
  backupStatus: () => call('backup_status'),
  backupNow: () => call('backup_now'),
  backupToFolder: () => call('backup_to_folder'),
  addBackupDestination: () => call('add_backup_destination'),
  removeBackupDestination: (destination: string) => call('remove_backup_destination', { destination }),
  chooseBackup: () => call('choose_backup'),
  restoreBackup: (username: string, passphrase: string, currentPassphrase?: string) =>
    call('restore_backup', currentPassphrase ? { username, passphrase, currentPassphrase } : { username, passphrase }),
  listStaff: () => call('list_staff'),
  addStaff: (member: NewMember, passphrase: string) => call('add_staff', { member, passphrase }),
  grantClinicalAccess: (staffId: string) => call('grant_clinical_access', { staffId }),
  changePassphrase: (current: string, next: string) => call('change_passphrase', { current, new: next }),
  createVault: (admin: NewMember, adminPassphrase: string, doctor: NewMember, doctorPassphrase: string) =>
    call('create_vault', { admin, adminPassphrase, doctor, doctorPassphrase }),
  useRecoveryCode: (code: string, member: NewMember, passphrase: string) =>
    call('use_recovery_code', { code, member, passphrase }),
  createRecoveryCode: () => call('create_recovery_code'),
  recoveryStatus: () => call('recovery_status'),
  removeStaff: (staffId: string) => call('remove_staff', { staffId }),
  rotateKeys: () => call('rotate_keys'),
  updateStatus: () => call('update_status'),
  checkForUpdate: () => call('check_for_update'),
  setUpdateSettings: (settings: Partial<UpdateSettings>) => call('set_update_settings', { settings }),
  installUpdate: (version: string) => call('install_update', { version }),
  codeCatalog: () => call('code_catalog'),
  syncStatus: () => call('sync_status'),
};

export type BackendApi = typeof backendApi;

/** A command error is any non-null object whose `code` is a text. */
export function isCommandError(value: unknown): value is CommandError {
  return typeof value === 'object' && value !== null && typeof (value as { code?: unknown }).code === 'string';
}

/** Keeps a command error as it is; every other rejection becomes code "unknown". */
export function normalizeCommandError(value: unknown): CommandError {
  return isCommandError(value) ? value : { code: 'unknown' };
}
