// Generated from apps/desktop/shell/answers.json by scripts/gen-contract.py; do not edit.
// After changing the answers run `python3 scripts/gen-contract.py`.

import type {
  ClinicalAccess,
  ClinicalFlags,
  ClinicalRecord,
  Demographics,
  Department,
  Language,
  ObservationCategory,
  RecordChange,
  RecordKind,
  RecordStatus,
  Role,
  Sex,
  SummarySectionKind,
  Theme,
  TransportKind,
  TransportState,
  UpdateChannel,
} from './types';

export interface AppInfo {
  version: string;
  sqlcipherVersion: string;
  cryptoProvider: string;
}

export interface DemoAccount {
  username: string;
  passphrase: string;
  displayName: string;
  role: Role;
  department: Department | null;
}

export interface VaultStatus {
  exists: boolean;
  demo: boolean;
  demoAccounts: DemoAccount[];
  lockFailure: string | null;
}

export interface SessionUser {
  id: string;
  username: string;
  displayName: string;
  role: Role;
  department: Department | null;
  keyFingerprint: string;
}

export interface Permissions {
  readClinical: boolean;
  writableKinds: RecordKind[];
  export: boolean;
  viewAudit: boolean;
  manageVault: boolean;
  grantClinicalAccess: boolean;
}

export interface IntegrityAlert {
  code: string;
  detail: string;
}

export interface SessionInfo {
  user: SessionUser;
  demo: boolean;
  permissions: Permissions;
  alerts: IntegrityAlert[];
  pendingGrants: number;
}

export interface Settings {
  language: Language;
  theme: Theme;
  autoLockMinutes: number;
  contentProtection: boolean;
}

export interface BackupPreview {
  id: string;
  createdAt: string;
  auditEntries: number;
  /** true: this vault; false: another vault; null: no readable vault here. */
  sameVault: boolean | null;
}

/** A member whose passphrase changed in the replaced vault after the backup was made. */
export interface PassphraseNotRestored {
  id: string;
  username: string;
  displayName: string;
}

/** The answer of a restore that has something to tell; a restore without answers null. */
export interface RestoreResult {
  passphrasesNotRestored: PassphraseNotRestored[];
  /** The replaced vault was damaged and its audit log couldn't be read: nothing it recorded after the backup was checked. */
  liveLogUnread: boolean;
}

export interface Transport {
  kind: TransportKind;
  state: TransportState;
}

export interface SyncStatus {
  mode: 'localOnly' | 'mesh';
  transports: Transport[];
  pendingOutbound: number;
}

export interface Author {
  id: string;
  displayName: string;
  role: Role | null;
}

export interface AuditEntryView {
  seq: number;
  at: string;
  action: string;
  actor: Author | null;
  patientId: string | null;
  patientName: string | null;
  recordId: string | null;
  detail: string | null;
  signerFingerprint: string;
  verified: boolean;
  /** `session.login_failed` only: the member whose account the attempt tried, or null when the user name is not one of the vault's. The actor is the member whose later sign-in recorded it. */
  subject: Author | null;
}

export interface AuditVerification {
  ok: boolean;
  entriesChecked: number;
  failureSeq: number | null;
  failureReason: string | null;
  fileDamaged: boolean;
  damagedPages: number[];
}

export interface RecordView {
  recordId: string;
  versionId: string;
  kind: RecordKind;
  record: ClinicalRecord;
  status: RecordStatus;
  recordedAt: string;
  firstRecordedAt: string;
  author: Author;
  versionCount: number;
  signatureValid: boolean;
  live: boolean;
}

export interface VersionView {
  versionId: string;
  change: RecordChange;
  record: ClinicalRecord;
  recordedAt: string;
  author: Author;
  signatureValid: boolean;
}

export interface EmergencyContact {
  name: string;
  relationship: string;
  phone: string;
}

export interface PatientHeader {
  id: string;
  fullName: string;
  age: number;
  bloodType: string | null;
  demographics: Demographics;
  demographicsVerified: boolean;
  recordsIntact: boolean;
}

export interface Chart {
  patient: PatientHeader;
  records: RecordView[];
  breakGlassActive: boolean;
}

export interface SummaryItem {
  text: string;
  severity: 'info' | 'warning' | 'critical';
  sources: string[];
}

export interface SummarySection {
  kind: SummarySectionKind;
  title: string;
  items: SummaryItem[];
}

export interface PatientSummary {
  engine: string;
  language: Language;
  sections: SummarySection[];
  disclaimer: string;
}

export interface ExportResult {
  saved: boolean;
  fileName: string | null;
}

export interface PatientListItem {
  id: string;
  fullName: string;
  birthDate: string;
  age: number;
  sex: Sex;
  department: Department;
  bloodType: string | null;
  flags: ClinicalFlags | null;
  requiresBreakGlass: boolean;
  demographicsVerified: boolean;
}

export interface EmergencyCard {
  patient: PatientHeader;
  allergies: RecordView[];
  criticalMedications: RecordView[];
  activeConditions: RecordView[];
  latestVitals: RecordView[];
  triage: RecordView | null;
  emergencyContact: EmergencyContact | null;
  breakGlassActive: boolean;
}

export interface CatalogCondition {
  code: string;
  uk: string;
  en: string;
}

export interface CatalogObservation {
  code: string;
  uk: string;
  en: string;
  unit: string;
  category: ObservationCategory;
  reference: [number, number] | null;
  plausible: [number, number];
  decimals: number;
}

export interface CodeCatalog {
  conditions: CatalogCondition[];
  observations: CatalogObservation[];
}

export interface StaffMember {
  id: string;
  username: string;
  displayName: string;
  role: Role;
  department: Department | null;
  canSignIn: boolean;
  clinicalAccess: ClinicalAccess;
  keyFingerprint: string;
}

export interface RecoveryStatus {
  set: boolean;
  used: boolean;
}

export interface BackupSettings {
  destinations: string[];
  lastBackupAt: string | null;
  lastBackupId: string | null;
  due: boolean;
  logDamaged: boolean;
}

export interface DestinationFailure {
  destination: string;
  code: string;
}

export interface BackupRunSummary {
  at: string;
  stored: number;
  failed: DestinationFailure[];
}

export interface BackupStatus {
  settings: BackupSettings;
  running: boolean;
  lastAttempt: BackupRunSummary | null;
}

export interface DestinationAddResult {
  settings: BackupSettings;
  appendOnly: boolean;
}

export interface AvailableUpdate {
  version: string;
  notes: string | null;
  date: string | null;
}

export interface UpdateStatus {
  version: string;
  channel: UpdateChannel;
  autoCheck: boolean;
  lastCheckedAt: string | null;
  lastError: string | null;
  available: AvailableUpdate | null;
  installError: string | null;
}
