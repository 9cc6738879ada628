// JSON shapes exchanged with the back end. Keys are camelCase, identifiers are
// hyphenated lower-case UUID texts, times RFC 3339 UTC texts.

import type { EmergencyContact } from './answers';
import type { CommandErrorCode } from './commands';

// The answers of the commands, generated from the shell's description of them.
export type * from './answers';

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

/** A member to enrol: the administrator and doctor of a new vault, a recovered administrator, new staff. */
export interface NewMember {
  username: string;
  displayName: string;
  role: Role;
  department: Department | null;
}

/** The recovery code: 28 symbols in seven groups of four joined by "-". */
export type RecoveryCode = string;

export type TransportKind = 'lan' | 'bluetoothMesh' | 'cloudRelay';
export type TransportState =
  { type: 'planned' } | { type: 'disabled' } | { type: 'offline' } | { type: 'connected'; peers: number };

/** One page of a list; `nextCursor` is null on the last page. */
export interface Page<T> {
  items: T[];
  nextCursor: string | null;
  total: number;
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

export type RecordChange =
  { type: 'created' } | { type: 'amended'; reason: string } | { type: 'enteredInError'; reason: string };

export type IdentifierSystem = 'unzr' | 'rnokpp' | 'passport' | 'internal';

export interface Demographics {
  department: Department;
  sex: Sex;
  birthDate: string;
  identifiers: Array<{ system: IdentifierSystem; value: string }>;
  phone: string | null;
  address: { oblast: string; city: string; street: string } | null;
  emergencyContact: EmergencyContact | null;
}

export type SummarySectionKind = 'keyFacts' | 'allergies' | 'problems' | 'medications' | 'trends' | 'recent';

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

export interface BreakGlassRequest {
  reason: BreakGlassReason;
  justification: string;
}

/** As an argument either key may be left out. */
export interface UpdateSettings {
  channel: UpdateChannel;
  autoCheck: boolean;
}
