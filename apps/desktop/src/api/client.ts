import type {
  AppInfo,
  AuditEntryView,
  AuditVerification,
  BackupPreview,
  RestoreResult,
  BackupRunSummary,
  BackupSettings,
  BackupStatus,
  BreakGlassRequest,
  Chart,
  ClinicalRecord,
  CodeCatalog,
  CommandError,
  DestinationAddResult,
  EmergencyCard,
  ExportResult,
  Language,
  NewMember,
  Page,
  PatientListItem,
  PatientQuery,
  PatientSummary,
  RecordView,
  RecoveryCode,
  RecoveryStatus,
  SessionInfo,
  Settings,
  StaffMember,
  SyncStatus,
  UpdateSettings,
  UpdateStatus,
  VaultStatus,
  VersionView,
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

/**
 * One method per command; positional parameters become the named arguments.
 * Screens reach the back end through these methods only.
 */
export const backendApi = {
  appInfo: () => invokeCommand<AppInfo>('app_info'),
  vaultStatus: () => invokeCommand<VaultStatus>('vault_status'),
  createDemoVault: () => invokeCommand<null>('create_demo_vault'),
  unlock: (username: string, passphrase: string) =>
    invokeCommand<SessionInfo>('unlock', { username, passphrase }),
  lock: () => invokeCommand<null>('lock'),
  session: () => invokeCommand<SessionInfo | null>('session'),
  touch: () => invokeCommand<null>('touch'),
  getSettings: () => invokeCommand<Settings>('get_settings'),
  saveSettings: (settings: Settings) => invokeCommand<Settings>('save_settings', { settings }),
  listPatients: (query: PatientQuery) =>
    invokeCommand<Page<PatientListItem>>('list_patients', { query }),
  openChart: (patientId: string, breakGlass: BreakGlassRequest | null = null) =>
    invokeCommand<Chart>('open_chart', { patientId, breakGlass }),
  emergencyCard: (patientId: string, breakGlass: BreakGlassRequest | null = null) =>
    invokeCommand<EmergencyCard>('emergency_card', { patientId, breakGlass }),
  patientSummary: (patientId: string, language: Language) =>
    invokeCommand<PatientSummary>('patient_summary', { patientId, language }),
  addRecord: (patientId: string, record: ClinicalRecord) =>
    invokeCommand<RecordView>('add_record', { patientId, record }),
  amendRecord: (recordId: string, record: ClinicalRecord, reason: string) =>
    invokeCommand<RecordView>('amend_record', { recordId, record, reason }),
  markEnteredInError: (recordId: string, reason: string) =>
    invokeCommand<RecordView>('mark_entered_in_error', { recordId, reason }),
  recordHistory: (recordId: string) => invokeCommand<VersionView[]>('record_history', { recordId }),
  exportFhir: (patientId: string) => invokeCommand<ExportResult>('export_fhir', { patientId }),
  logPrint: (patientId: string) => invokeCommand<null>('log_print', { patientId }),
  auditPage: (before: number | null, limit: number) =>
    invokeCommand<Page<AuditEntryView>>('audit_page', { before, limit }),
  verifyAudit: () => invokeCommand<AuditVerification>('verify_audit'),
  acknowledgeRollback: () => invokeCommand<SessionInfo>('acknowledge_rollback'),
  backupStatus: () => invokeCommand<BackupStatus>('backup_status'),
  backupNow: () => invokeCommand<BackupRunSummary>('backup_now'),
  backupToFolder: () => invokeCommand<BackupRunSummary | null>('backup_to_folder'),
  addBackupDestination: () => invokeCommand<DestinationAddResult | null>('add_backup_destination'),
  removeBackupDestination: (destination: string) =>
    invokeCommand<BackupSettings>('remove_backup_destination', { destination }),
  chooseBackup: () => invokeCommand<BackupPreview | null>('choose_backup'),
  restoreBackup: (username: string, passphrase: string) =>
    invokeCommand<RestoreResult | null>('restore_backup', { username, passphrase }),
  listStaff: () => invokeCommand<StaffMember[]>('list_staff'),
  addStaff: (member: NewMember, passphrase: string) =>
    invokeCommand<StaffMember>('add_staff', { member, passphrase }),
  grantClinicalAccess: (staffId: string) =>
    invokeCommand<StaffMember>('grant_clinical_access', { staffId }),
  changePassphrase: (current: string, next: string) =>
    invokeCommand<null>('change_passphrase', { current, new: next }),
  createVault: (admin: NewMember, adminPassphrase: string, doctor: NewMember, doctorPassphrase: string) =>
    invokeCommand<RecoveryCode>('create_vault', { admin, adminPassphrase, doctor, doctorPassphrase }),
  useRecoveryCode: (code: string, member: NewMember, passphrase: string) =>
    invokeCommand<null>('use_recovery_code', { code, member, passphrase }),
  createRecoveryCode: () => invokeCommand<RecoveryCode>('create_recovery_code'),
  recoveryStatus: () => invokeCommand<RecoveryStatus>('recovery_status'),
  removeStaff: (staffId: string) => invokeCommand<null>('remove_staff', { staffId }),
  rotateKeys: () => invokeCommand<null>('rotate_keys'),
  updateStatus: () => invokeCommand<UpdateStatus>('update_status'),
  checkForUpdate: () => invokeCommand<UpdateStatus>('check_for_update'),
  setUpdateSettings: (settings: Partial<UpdateSettings>) =>
    invokeCommand<UpdateStatus>('set_update_settings', { settings }),
  installUpdate: (version: string) => invokeCommand<null>('install_update', { version }),
  codeCatalog: () => invokeCommand<CodeCatalog>('code_catalog'),
  syncStatus: () => invokeCommand<SyncStatus>('sync_status'),
};

export type BackendApi = typeof backendApi;

/** A command error is any non-null object whose `code` is a text. */
export function isCommandError(value: unknown): value is CommandError {
  return (
    typeof value === 'object' &&
    value !== null &&
    typeof (value as { code?: unknown }).code === 'string'
  );
}

/** Keeps a command error as it is; every other rejection becomes code "unknown". */
export function normalizeCommandError(value: unknown): CommandError {
  return isCommandError(value) ? value : { code: 'unknown' };
}
