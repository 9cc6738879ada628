// Generated from apps/desktop/shell/commands.json by scripts/gen-contract.py; do not edit.
// After changing the commands run `python3 scripts/gen-contract.py`.

import type {
  AppInfo,
  AuditEntryView,
  AuditVerification,
  BackupPreview,
  BackupRunSummary,
  BackupSettings,
  BackupStatus,
  BreakGlassRequest,
  Chart,
  ClinicalRecord,
  CodeCatalog,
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
  RestoreResult,
  SessionInfo,
  Settings,
  StaffMember,
  SyncStatus,
  UpdateSettings,
  UpdateStatus,
  VaultStatus,
  VersionView,
} from './types';

/** The back end's commands, in the order of the dispatcher's table. */
export const COMMAND_NAMES = [
  'app_info',
  'vault_status',
  'session',
  'lock',
  'touch',
  'get_settings',
  'save_settings',
  'list_patients',
  'open_chart',
  'emergency_card',
  'patient_summary',
  'add_record',
  'amend_record',
  'mark_entered_in_error',
  'record_history',
  'log_print',
  'code_catalog',
  'sync_status',
  'audit_page',
  'verify_audit',
  'acknowledge_rollback',
  'list_staff',
  'grant_clinical_access',
  'create_recovery_code',
  'recovery_status',
  'backup_status',
  'remove_backup_destination',
  'update_status',
  'set_update_settings',
  'unlock',
  'create_vault',
  'use_recovery_code',
  'create_demo_vault',
  'rotate_keys',
  'remove_staff',
  'add_staff',
  'change_passphrase',
  'backup_now',
  'backup_to_folder',
  'add_backup_destination',
  'choose_backup',
  'restore_backup',
  'export_fhir',
  'check_for_update',
  'install_update',
] as const;

export type CommandName = (typeof COMMAND_NAMES)[number];

/** The named arguments of each command; optional ones may be left out or null. */
export interface CommandArgs {
  app_info: Record<string, never>;
  vault_status: Record<string, never>;
  session: Record<string, never>;
  lock: Record<string, never>;
  touch: Record<string, never>;
  get_settings: Record<string, never>;
  save_settings: { settings: Settings };
  list_patients: { query: PatientQuery };
  open_chart: { patientId: string; breakGlass?: BreakGlassRequest | null };
  emergency_card: { patientId: string; breakGlass?: BreakGlassRequest | null };
  patient_summary: { patientId: string; language: Language };
  add_record: { patientId: string; record: ClinicalRecord };
  amend_record: { recordId: string; record: ClinicalRecord; reason: string };
  mark_entered_in_error: { recordId: string; reason: string };
  record_history: { recordId: string };
  log_print: { patientId: string };
  code_catalog: Record<string, never>;
  sync_status: Record<string, never>;
  audit_page: { before?: number | null; limit: number };
  verify_audit: Record<string, never>;
  acknowledge_rollback: Record<string, never>;
  list_staff: Record<string, never>;
  grant_clinical_access: { staffId: string };
  create_recovery_code: Record<string, never>;
  recovery_status: Record<string, never>;
  backup_status: Record<string, never>;
  remove_backup_destination: { destination: string };
  update_status: Record<string, never>;
  set_update_settings: { settings: Partial<UpdateSettings> };
  unlock: { username: string; passphrase: string };
  create_vault: { admin: NewMember; adminPassphrase: string; doctor: NewMember; doctorPassphrase: string };
  use_recovery_code: { code: string; member: NewMember; passphrase: string };
  create_demo_vault: Record<string, never>;
  rotate_keys: Record<string, never>;
  remove_staff: { staffId: string };
  add_staff: { member: NewMember; passphrase: string };
  change_passphrase: { current: string; new: string };
  backup_now: Record<string, never>;
  backup_to_folder: Record<string, never>;
  add_backup_destination: Record<string, never>;
  choose_backup: Record<string, never>;
  restore_backup: { username: string; passphrase: string; currentPassphrase?: string | null };
  export_fhir: { patientId: string };
  check_for_update: Record<string, never>;
  install_update: { version: string };
}

/** What each command resolves with. */
export interface CommandResults {
  app_info: AppInfo;
  vault_status: VaultStatus;
  session: SessionInfo | null;
  lock: null;
  touch: null;
  get_settings: Settings;
  save_settings: Settings;
  list_patients: Page<PatientListItem>;
  open_chart: Chart;
  emergency_card: EmergencyCard;
  patient_summary: PatientSummary;
  add_record: RecordView;
  amend_record: RecordView;
  mark_entered_in_error: RecordView;
  record_history: VersionView[];
  log_print: null;
  code_catalog: CodeCatalog;
  sync_status: SyncStatus;
  audit_page: Page<AuditEntryView>;
  verify_audit: AuditVerification;
  acknowledge_rollback: SessionInfo;
  list_staff: StaffMember[];
  grant_clinical_access: StaffMember;
  create_recovery_code: RecoveryCode;
  recovery_status: RecoveryStatus;
  backup_status: BackupStatus;
  remove_backup_destination: BackupSettings;
  update_status: UpdateStatus;
  set_update_settings: UpdateStatus;
  unlock: SessionInfo;
  create_vault: RecoveryCode;
  use_recovery_code: null;
  create_demo_vault: null;
  rotate_keys: null;
  remove_staff: null;
  add_staff: StaffMember;
  change_passphrase: null;
  backup_now: BackupRunSummary;
  backup_to_folder: BackupRunSummary | null;
  add_backup_destination: DestinationAddResult | null;
  choose_backup: BackupPreview | null;
  restore_backup: RestoreResult | null;
  export_fhir: ExportResult;
  check_for_update: UpdateStatus;
  install_update: null;
}

/** The codes a failing command answers with (`CommandError.code`). */
export const COMMAND_ERROR_CODES = [
  'no_vault',
  'already_open',
  'in_use',
  'restore_interrupted',
  'vault_exists',
  'wrong_credentials',
  'keys_changed',
  'throttled',
  'locked',
  'forbidden',
  'break_glass_required',
  'not_found',
  'integrity',
  'invalid',
  'storage',
  'crypto',
  'internal',
  'busy',
  'interrupted',
  'no_destinations',
  'storage_unavailable',
  'rng_unavailable',
  'update_installing',
  'update_changed',
  'offline',
  'update_unavailable',
  'update_signature',
  'update_cancelled',
  'update_failed',
  'lock_failed',
] as const;

export type CommandErrorCode = (typeof COMMAND_ERROR_CODES)[number];
