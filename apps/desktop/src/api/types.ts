// JSON shapes exchanged with the back end. Keys are camelCase, identifiers are
// hyphenated lower-case UUID texts, times RFC 3339 UTC texts.

// The enumerations of the JSON values. The value lists of the interface
// (i18n/valueLists.ts) are built over these types.
export type Language = 'uk' | 'en';
export type Theme = 'system' | 'light' | 'dark';
export type Role = 'doctor' | 'nurse' | 'admin';
export type Department =
  | 'emergency'
  | 'internalMedicine'
  | 'surgery'
  | 'trauma'
  | 'neurology'
  | 'pediatrics';
export type RecordKind =
  | 'condition'
  | 'allergy'
  | 'medication'
  | 'observation'
  | 'note'
  | 'encounter'
  | 'triage';
export type BreakGlassReason = 'emergencyCare' | 'consultationRequested' | 'continuityOfCare' | 'other';
export type ConditionStatus = 'active' | 'remission' | 'resolved';
export type Severity = 'mild' | 'moderate' | 'severe';
export type Criticality = 'low' | 'high';
export type MedicationStatus = 'active' | 'stopped';
export type EncounterClass = 'outpatient' | 'inpatient' | 'emergency';
export type TriageCategory = 'immediate' | 'delayed' | 'minor' | 'expectant';
export type AllergyCategory = 'medication' | 'food' | 'environment' | 'biologic';
export type Route =
  | 'oral'
  | 'intravenous'
  | 'intramuscular'
  | 'subcutaneous'
  | 'inhaled'
  | 'topical'
  | 'sublingual'
  | 'other';
export type NoteType = 'admission' | 'progress' | 'discharge' | 'nursing' | 'consultation' | 'triage';

/** What a failing command rejects with. */
export interface CommandError {
  code: string;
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
