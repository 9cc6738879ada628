import type {
  CatalogObservation,
  Chart,
  ClinicalRecord,
  CodeCatalog,
  PatientHeader,
  RecordView,
  SessionInfo,
} from '../api/types';
import { SESSION } from './fixtures';
import { view } from './records';

export const PATIENT_ID = '0190f1e2-0000-7000-8000-00000000a001';

export const HEADER: PatientHeader = {
  id: PATIENT_ID,
  fullName: 'Iryna Bondarenko',
  age: 42,
  bloodType: 'A Rh+',
  demographics: {
    department: 'emergency',
    sex: 'female',
    birthDate: '1983-05-14',
    identifiers: [
      { system: 'rnokpp', value: '3012345678' },
      { system: 'internal', value: 'H-0042' },
    ],
    phone: '+380501234567',
    address: { oblast: 'Kyivska', city: 'Kyiv', street: 'Khreshchatyk 1' },
    emergencyContact: { name: 'Taras Bondarenko', relationship: 'husband', phone: '+380671112233' },
  },
  demographicsVerified: true,
  recordsIntact: true,
};

const vital = (
  code: string,
  uk: string,
  en: string,
  unit: string,
  plausible: [number, number],
  reference: [number, number] | null,
  decimals: number,
): CatalogObservation => ({ code, uk, en, unit, category: 'vitalSign', reference, plausible, decimals });

/** The catalogue rows the forms and charts use: the seven vital signs and two laboratory tests. */
export const FULL_CATALOG: CodeCatalog = {
  conditions: [
    { code: 'I10', uk: 'Есенціальна гіпертензія', en: 'Essential hypertension' },
    { code: 'J45.9', uk: 'Астма, неуточнена', en: 'Asthma, unspecified' },
    { code: 'E11.9', uk: 'Цукровий діабет 2 типу', en: 'Type 2 diabetes mellitus' },
  ],
  observations: [
    vital('8480-6', 'Систолічний тиск', 'Systolic blood pressure', 'mm[Hg]', [40, 300], [90, 139], 0),
    vital('8462-4', 'Діастолічний тиск', 'Diastolic blood pressure', 'mm[Hg]', [20, 200], [60, 89], 0),
    vital('8867-4', 'Частота серцевих скорочень', 'Heart rate', '/min', [20, 300], [60, 100], 0),
    vital('9279-1', 'Частота дихання', 'Respiratory rate', '/min', [4, 80], [12, 20], 0),
    vital('8310-5', 'Температура тіла', 'Body temperature', 'Cel', [25, 45], [36, 37.2], 1),
    vital('59408-5', 'Сатурація', 'Oxygen saturation by pulse oximetry', '%', [50, 100], [95, 100], 0),
    vital('29463-7', 'Маса тіла', 'Body weight', 'kg', [0.3, 400], null, 1),
    {
      code: '718-7',
      uk: 'Гемоглобін',
      en: 'Hemoglobin',
      unit: 'g/L',
      category: 'laboratory',
      reference: [120, 160],
      plausible: [10, 250],
      decimals: 0,
    },
    {
      code: '6301-6',
      uk: 'МНВ',
      en: 'INR',
      unit: '{INR}',
      category: 'laboratory',
      reference: [0.8, 1.2],
      plausible: [0.5, 10],
      decimals: 1,
    },
  ],
};

export function observation(code: string, value: number, effectiveAt: string): ClinicalRecord {
  const row = FULL_CATALOG.observations.find((r) => r.code === code);
  return {
    kind: 'observation',
    code: { system: 'loinc', code, display: row?.uk ?? code, displayEn: row?.en ?? code },
    category: row?.category ?? 'laboratory',
    value,
    unit: row?.unit ?? '',
    effectiveAt,
  };
}

export const condition = (
  code: string,
  clinicalStatus: 'active' | 'remission' | 'resolved' = 'active',
  onset: string | null = null,
): ClinicalRecord => {
  const row = FULL_CATALOG.conditions.find((r) => r.code === code);
  return {
    kind: 'condition',
    code: { system: 'icd10', code, display: row?.uk ?? code, displayEn: row?.en ?? code },
    clinicalStatus,
    onset,
    severity: null,
    note: null,
  };
};

export const allergy = (substance: string, criticality: 'low' | 'high' = 'low'): ClinicalRecord => ({
  kind: 'allergy',
  substance,
  category: 'medication',
  reaction: null,
  severity: 'moderate',
  criticality,
});

export const medication = (
  name: string,
  extra: Partial<Extract<ClinicalRecord, { kind: 'medication' }>> = {},
): ClinicalRecord => ({
  kind: 'medication',
  name,
  dose: '5 mg',
  route: 'oral',
  frequency: 'daily',
  status: 'active',
  critical: false,
  start: '2026-01-10',
  end: null,
  indication: null,
  ...extra,
});

export const note = (title: string, text = 'Text.'): ClinicalRecord => ({
  kind: 'note',
  noteType: 'progress',
  title,
  text,
});

export const encounter = (start: string, end: string | null = null): ClinicalRecord => ({
  kind: 'encounter',
  class: 'inpatient',
  department: 'emergency',
  start,
  end,
  reason: 'Chest pain',
});

export const triage = (assessedAt: string, category: 'immediate' | 'delayed' = 'delayed'): ClinicalRecord => ({
  kind: 'triage',
  category,
  chiefComplaint: 'Shortness of breath',
  mechanism: null,
  assessedAt,
});

export function chartOf(records: RecordView[], extra: Partial<Chart> = {}, header: Partial<PatientHeader> = {}): Chart {
  return { patient: { ...HEADER, ...header }, records, breakGlassActive: false, ...extra };
}

export const WRITER: SessionInfo = {
  ...SESSION,
  permissions: {
    ...SESSION.permissions,
    writableKinds: ['condition', 'allergy', 'medication', 'observation', 'note', 'encounter', 'triage'],
  },
};

export const NURSE: SessionInfo = {
  ...SESSION,
  user: { ...SESSION.user, role: 'nurse', displayName: 'Maria Shevchenko' },
  permissions: { ...SESSION.permissions, writableKinds: ['observation', 'note', 'triage'], export: false },
};

export { view };
