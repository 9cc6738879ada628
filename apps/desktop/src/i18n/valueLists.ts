import type {
  AllergyCategory,
  BreakGlassReason,
  ConditionStatus,
  Criticality,
  Department,
  EncounterClass,
  Language,
  MedicationStatus,
  NoteType,
  Route,
  Severity,
  Theme,
  TriageCategory,
} from '../api/types';

// Each list is built from a table naming every value of its enumeration, so
// the compiler refuses a list that misses a value. The table's order is the
// order the selects offer; each value's label is "<prefix>.<value>".

function listOf<T extends string>(table: Record<T, true>): readonly T[] {
  return Object.freeze(Object.keys(table) as T[]);
}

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
export const THEMES = listOf<Theme>({ system: true, light: true, dark: true });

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
