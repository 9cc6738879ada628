// JSON shapes exchanged with the back end. Keys are camelCase, identifiers are
// hyphenated lower-case UUID texts, times RFC 3339 UTC texts.

import type { CommandErrorCode } from './commands';

// The enumerations of the JSON values. The value lists of the interface
// (i18n/valueLists.ts) are built over these types.
export type Language = 'uk' | 'en';
export type Theme = 'system' | 'light' | 'dark';
export type Role = 'doctor' | 'nurse' | 'admin';
export type Department = 'emergency' | 'internalMedicine' | 'surgery' | 'trauma' | 'neurology' | 'pediatrics';
export type RecordKind = 'condition' | 'allergy' | 'medication' | 'observation' | 'note' | 'encounter' | 'triage';
export type BreakGlassReason = 'emergencyCare' | 'consultationRequested' | 'continuityOfCare' | 'other';
export type ConditionStatus = 'active' | 'remission' | 'resolved';
export type Severity = 'mild' | 'moderate' | 'severe';
export type Criticality = 'low' | 'high';
export type MedicationStatus = 'active' | 'stopped';
export type EncounterClass = 'outpatient' | 'inpatient' | 'emergency';
export type TriageCategory = 'immediate' | 'delayed' | 'minor' | 'expectant';
export type AllergyCategory = 'medication' | 'food' | 'environment' | 'biologic';
export type Route =
  'oral' | 'intravenous' | 'intramuscular' | 'subcutaneous' | 'inhaled' | 'topical' | 'sublingual' | 'other';
export type NoteType = 'admission' | 'progress' | 'discharge' | 'nursing' | 'consultation' | 'triage';
export type Sex = 'female' | 'male' | 'other' | 'unknown';
export type ObservationCategory = 'vitalSign' | 'laboratory';
export type RecordStatus = 'current' | 'amended' | 'enteredInError';
export type UpdateChannel = 'stable' | 'beta' | 'alpha';
export type ClinicalAccess = 'notClinical' | 'granted' | 'awaitingSignIn' | 'awaitingGrant';

/**
 * What a failing command rejects with: one of the back end's codes (commands.ts, generated from
 * the shell's command description), or `unknown` for any rejection that is not a command error.
 */
export interface CommandError {
  code: CommandErrorCode | 'unknown';
  field?: string | null;
  reason?: string | null;
  retryAfterSecs?: number | null;
}

export interface Settings {
  language: Language;
  theme: Theme;
  autoLockMinutes: number;
  contentProtection: boolean;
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
  /** Why the last lock could not store its checkpoint; null after one that did. */
  lockFailure?: string | null;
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

export interface AppInfo {
  version: string;
  sqlcipherVersion: string;
  cryptoProvider: string;
}

/** A member to enrol: the administrator and doctor of a new vault, a recovered administrator, new staff. */
export interface NewMember {
  username: string;
  displayName: string;
  role: Role;
  department: Department | null;
}

/** The recovery code: 28 symbols in seven groups of four joined by "-". */
export type RecoveryCode = string;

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

export type TransportKind = 'lan' | 'bluetoothMesh' | 'cloudRelay';
export type TransportState =
  { type: 'planned' } | { type: 'disabled' } | { type: 'offline' } | { type: 'connected'; peers: number };

export interface SyncStatus {
  mode: 'localOnly' | 'mesh';
  transports: Array<{ kind: TransportKind; state: TransportState }>;
  pendingOutbound: number;
}

/** One page of a list; `nextCursor` is null on the last page. */
export interface Page<T> {
  items: T[];
  nextCursor: string | null;
  total: number;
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
  /**
   * `session.login_failed` only: the member whose account the attempt tried, or null when the
   * user name is not one of the vault's. The actor is the member whose later sign-in recorded it.
   */
  subject: Author | null;
}

export interface AuditVerification {
  ok: boolean;
  entriesChecked: number;
  failureSeq: number | null;
  failureReason: string | null;
  /** The check of the file's pages after the chain's found damage; the pages it could name. */
  fileDamaged?: boolean;
  damagedPages?: number[];
}

export interface Coding {
  system: 'icd10' | 'loinc';
  code: string;
  display: string;
  displayEn: string;
}

export interface ConditionRecord {
  kind: 'condition';
  code: Coding;
  clinicalStatus: ConditionStatus;
  onset: string | null;
  severity: Severity | null;
  note: string | null;
}

export interface AllergyRecord {
  kind: 'allergy';
  substance: string;
  category: AllergyCategory;
  reaction: string | null;
  severity: Severity | null;
  criticality: Criticality;
}

export interface MedicationRecord {
  kind: 'medication';
  name: string;
  dose: string;
  route: Route;
  frequency: string;
  status: MedicationStatus;
  critical: boolean;
  start: string;
  end: string | null;
  indication: string | null;
}

export interface ObservationRecord {
  kind: 'observation';
  code: Coding;
  category: ObservationCategory;
  value: number;
  unit: string;
  effectiveAt: string;
}

export interface NoteRecord {
  kind: 'note';
  noteType: NoteType;
  title: string;
  text: string;
}

export interface EncounterRecord {
  kind: 'encounter';
  class: EncounterClass;
  department: Department;
  start: string;
  end: string | null;
  reason: string;
}

export interface TriageRecord {
  kind: 'triage';
  category: TriageCategory;
  chiefComplaint: string;
  mechanism: string | null;
  assessedAt: string;
}

/** A clinical record, tagged by `kind`; optional values are null and every key is sent. */
export type ClinicalRecord =
  ConditionRecord | AllergyRecord | MedicationRecord | ObservationRecord | NoteRecord | EncounterRecord | TriageRecord;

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

export type RecordChange =
  { type: 'created' } | { type: 'amended'; reason: string } | { type: 'enteredInError'; reason: string };

export interface VersionView {
  versionId: string;
  change: RecordChange;
  record: ClinicalRecord;
  recordedAt: string;
  author: Author;
  signatureValid: boolean;
}

export type IdentifierSystem = 'unzr' | 'rnokpp' | 'passport' | 'internal';

export interface EmergencyContact {
  name: string;
  relationship: string;
  phone: string;
}

export interface Demographics {
  department: Department;
  sex: Sex;
  birthDate: string;
  identifiers: Array<{ system: IdentifierSystem; value: string }>;
  phone: string | null;
  address: { oblast: string; city: string; street: string } | null;
  emergencyContact: EmergencyContact | null;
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

export type SummarySectionKind = 'keyFacts' | 'allergies' | 'problems' | 'medications' | 'trends' | 'recent';

export interface PatientSummary {
  engine: string;
  language: Language;
  sections: Array<{
    kind: SummarySectionKind;
    title: string;
    items: Array<{ text: string; severity: 'info' | 'warning' | 'critical'; sources: string[] }>;
  }>;
  disclaimer: string;
}

export interface ExportResult {
  saved: boolean;
  fileName: string | null;
}

/** The argument `query` of `list_patients`; every key is optional. */
export interface PatientQuery {
  text?: string | null;
  department?: Department | null;
  onlyMyDepartment?: boolean;
  cursor?: string | null;
  limit?: number | null;
}

export interface ClinicalFlags {
  allergyCount: number;
  highRiskAllergy: boolean;
  criticalMedicationCount: number;
  activeConditionCount: number;
  triage: TriageCategory | null;
  admitted: boolean;
  lastActivity: string | null;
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

export interface BreakGlassRequest {
  reason: BreakGlassReason;
  justification: string;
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

/** As an argument either key may be left out. */
export interface UpdateSettings {
  channel: UpdateChannel;
  autoCheck: boolean;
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
