import type { ClinicalFlags, Page, PatientListItem } from '../api/types';

export const NO_FLAGS: ClinicalFlags = {
  allergyCount: 0,
  highRiskAllergy: false,
  criticalMedicationCount: 0,
  activeConditionCount: 0,
  triage: null,
  admitted: false,
  lastActivity: null,
};

/** A list item numbered `n`; fields not given take plain defaults. */
export function patient(n: number, extra: Partial<PatientListItem> = {}): PatientListItem {
  return {
    id: `0190f1e2-0000-7000-8000-${String(n).padStart(12, '0')}`,
    fullName: `Patient ${n}`,
    birthDate: '1980-04-09',
    age: 45,
    sex: 'female',
    department: 'emergency',
    bloodType: 'A Rh+',
    flags: { ...NO_FLAGS },
    requiresBreakGlass: false,
    demographicsVerified: true,
    ...extra,
  };
}

/** A page of the given items. */
export function page(
  items: PatientListItem[],
  total = items.length,
  nextCursor: string | null = null,
): Page<PatientListItem> {
  return { items, total, nextCursor };
}
