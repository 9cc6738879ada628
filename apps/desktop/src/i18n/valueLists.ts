import type { Language } from './languages';

// Each list is built from a table naming every value of its enumeration, so
// the compiler refuses a list that misses a value. The table's order is the
// order the selects offer; each value's label is "<prefix>.<value>".

function listOf<T extends string>(table: Record<T, true>): readonly T[] {
  return Object.freeze(Object.keys(table) as T[]);
}

export type Department =
  | 'emergency'
  | 'internalMedicine'
  | 'surgery'
  | 'trauma'
  | 'neurology'
  | 'pediatrics';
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
export type ThemeName = 'system' | 'light' | 'dark';

export const DEPARTMENTS = listOf<Department>({
  emergency: true,
  internalMedicine: true,
  surgery: true,
  trauma: true,
  neurology: true,
  pediatrics: true,
});
export const BREAK_GLASS_REASONS = listOf<BreakGlassReason>({
  emergencyCare: true,
  consultationRequested: true,
  continuityOfCare: true,
  other: true,
});
export const CONDITION_STATUSES = listOf<ConditionStatus>({ active: true, remission: true, resolved: true });
export const SEVERITIES = listOf<Severity>({ mild: true, moderate: true, severe: true });
export const CRITICALITIES = listOf<Criticality>({ low: true, high: true });
export const MEDICATION_STATUSES = listOf<MedicationStatus>({ active: true, stopped: true });
export const ENCOUNTER_CLASSES = listOf<EncounterClass>({ outpatient: true, inpatient: true, emergency: true });
export const TRIAGE_CATEGORIES = listOf<TriageCategory>({
  immediate: true,
  delayed: true,
  minor: true,
  expectant: true,
});
export const ALLERGY_CATEGORIES = listOf<AllergyCategory>({
  medication: true,
  food: true,
  environment: true,
  biologic: true,
});
export const ROUTES = listOf<Route>({
  oral: true,
  intravenous: true,
  intramuscular: true,
  subcutaneous: true,
  inhaled: true,
  topical: true,
  sublingual: true,
  other: true,
});
export const NOTE_TYPES = listOf<NoteType>({
  admission: true,
  progress: true,
  discharge: true,
  nursing: true,
  consultation: true,
  triage: true,
});
export const LANGUAGES = listOf<Language>({ uk: true, en: true });
export const THEMES = listOf<ThemeName>({ system: true, light: true, dark: true });

/** The dictionary prefix of each value list's labels. */
export const VALUE_LIST_PREFIXES = {
  department: DEPARTMENTS,
  breakGlassReason: BREAK_GLASS_REASONS,
  conditionStatus: CONDITION_STATUSES,
  severity: SEVERITIES,
  criticality: CRITICALITIES,
  medicationStatus: MEDICATION_STATUSES,
  encounterClass: ENCOUNTER_CLASSES,
  triage: TRIAGE_CATEGORIES,
  allergyCategory: ALLERGY_CATEGORIES,
  route: ROUTES,
  noteType: NOTE_TYPES,
  language: LANGUAGES,
  theme: THEMES,
} as const satisfies Record<string, readonly string[]>;
