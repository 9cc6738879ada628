import type { ClinicalRecord, CodeCatalog, RecordView } from '../api/types';

let counter = 0;

/** A record view around a record; fields not given take plain defaults. */
export function view(record: ClinicalRecord, extra: Partial<RecordView> = {}): RecordView {
  counter += 1;
  return {
    recordId: `r-${counter}`,
    versionId: `v-${counter}`,
    kind: record.kind,
    record,
    status: 'current',
    recordedAt: '2026-03-01T10:00:00Z',
    firstRecordedAt: '2026-03-01T10:00:00Z',
    author: { id: 'a-1', displayName: 'Olena Kovalenko', role: 'doctor' },
    versionCount: 1,
    signatureValid: true,
    live: true,
    ...extra,
  };
}

export const CATALOG: CodeCatalog = {
  conditions: [{ code: 'I10', uk: 'Есенціальна гіпертензія', en: 'Essential hypertension' }],
  observations: [
    {
      code: '8480-6',
      uk: 'Систолічний тиск',
      en: 'Systolic blood pressure',
      unit: 'mm[Hg]',
      category: 'vitalSign',
      reference: [90, 139],
      plausible: [40, 300],
      decimals: 0,
    },
    {
      code: '8310-5',
      uk: 'Температура тіла',
      en: 'Body temperature',
      unit: 'Cel',
      category: 'vitalSign',
      reference: [36.1, 37.2],
      plausible: [25, 45],
      decimals: 1,
    },
  ],
};

export const systolic = (value: number, effectiveAt: string): ClinicalRecord => ({
  kind: 'observation',
  code: { system: 'loinc', code: '8480-6', display: 'Систолічний тиск', displayEn: 'Systolic blood pressure' },
  category: 'vitalSign',
  value,
  unit: 'mm[Hg]',
  effectiveAt,
});
