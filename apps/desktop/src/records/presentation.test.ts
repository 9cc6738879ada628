import { describe, expect, it } from 'vitest';
import type { ClinicalRecord, RecordView } from '../api/types';
import { getTranslator } from '../i18n';
import { CATALOG, systolic, view } from '../test/records';
import {
  clinicalTimeOf,
  codingDisplay,
  compareByClinicalTimeDesc,
  compareVerifiedThenNewest,
  demographicsUnverified,
  findCatalogObservation,
  formatObservationValue,
  icd10CodingOf,
  isLiveRecord,
  loincCodingOf,
  observationSeries,
  recordDetails,
  recordsAltered,
  recordsOfKind,
  recordTitle,
  referenceFlag,
  upsertRecordView,
  VITAL_ORDER,
} from './presentation';

const en = getTranslator('en');
const uk = getTranslator('uk');
const NBSP = '\u00a0';

const note: ClinicalRecord = { kind: 'note', noteType: 'progress', title: 'Day 2', text: 'Stable.' };
const allergy: ClinicalRecord = {
  kind: 'allergy',
  substance: 'Penicillin',
  category: 'medication',
  reaction: 'rash',
  severity: null,
  criticality: 'high',
};
const condition: ClinicalRecord = {
  kind: 'condition',
  code: { system: 'icd10', code: 'I10', display: 'Есенціальна гіпертензія', displayEn: 'Essential hypertension' },
  clinicalStatus: 'active',
  onset: null,
  severity: 'moderate',
  note: null,
};
const medication: ClinicalRecord = {
  kind: 'medication',
  name: 'Metoprolol',
  dose: '50 mg',
  route: 'oral',
  frequency: 'twice daily',
  status: 'active',
  critical: true,
  start: '2026-02-01',
  end: null,
  indication: null,
};

describe('selection and merging', () => {
  it('selects by kind, keeps order, and counts a view without live as live', () => {
    const a = view(note);
    const b = view(allergy);
    const c = view(note, { live: false });
    expect(recordsOfKind([a, b, c], 'note')).toEqual([a, c]);
    expect(isLiveRecord(a)).toBe(true);
    expect(isLiveRecord(c)).toBe(false);
    expect(isLiveRecord({})).toBe(true);
  });

  it('replaces the view of the same record in place, or appends a new one', () => {
    const a = view(note);
    const b = view(allergy);
    const amended = { ...a, status: 'amended' as const, versionCount: 2 };
    const list = [a, b];
    expect(upsertRecordView(list, amended)).toEqual([amended, b]);
    expect(list).toEqual([a, b]);
    const c = view(condition);
    expect(upsertRecordView(list, c)).toEqual([a, b, c]);
  });
});

describe('clinical time', () => {
  it.each<[string, ClinicalRecord, string]>([
    ['observation effectiveAt', systolic(120, '2026-03-02T08:30:00Z'), '2026-03-02T08:30:00Z'],
    ['medication start at midnight UTC', medication, '2026-02-01T00:00:00Z'],
    ['condition onset', { ...condition, onset: '2025-12-24' } as ClinicalRecord, '2025-12-24T00:00:00Z'],
    ['condition without onset: first recorded', condition, '2026-01-05T12:00:00Z'],
    ['note: first recorded', note, '2026-01-05T12:00:00Z'],
  ])('%s', (_name, record, expected) => {
    expect(clinicalTimeOf(view(record, { firstRecordedAt: '2026-01-05T12:00:00Z' }))).toBe(Date.parse(expected));
  });

  it('gives 0 for a time that does not parse', () => {
    expect(clinicalTimeOf(view(systolic(1, 'yesterday')))).toBe(0);
  });

  it('sorts newest first, stable for equal times, and verified before unsigned', () => {
    const older = view(systolic(120, '2026-03-01T08:00:00Z'));
    const newer = view(systolic(130, '2026-03-02T08:00:00Z'));
    const same = view(systolic(125, '2026-03-01T08:00:00Z'));
    expect([older, newer, same].sort(compareByClinicalTimeDesc)).toEqual([newer, older, same]);
    const unsignedNewer = { ...newer, signatureValid: false };
    expect([unsignedNewer, older].sort(compareVerifiedThenNewest)).toEqual([older, unsignedNewer]);
  });
});

describe('observations', () => {
  it('builds a live, verified series of one code, oldest first', () => {
    const views: RecordView[] = [
      view(systolic(130, '2026-03-02T08:00:00Z')),
      view(systolic(120, '2026-03-01T08:00:00Z')),
      view(systolic(200, '2026-03-03T08:00:00Z'), { live: false }),
      view(systolic(210, '2026-03-04T08:00:00Z'), { signatureValid: false }),
      view(systolic(220, 'not a time')),
      view(note),
    ];
    expect(observationSeries(views, '8480-6').map((p) => p.value)).toEqual([120, 130]);
    expect(observationSeries(views, '8462-4')).toEqual([]);
    expect(VITAL_ORDER).toEqual(['8480-6', '8462-4', '8867-4', '9279-1', '8310-5', '59408-5', '29463-7']);
  });

  it('flags values outside the reference range; the bounds are within', () => {
    expect(referenceFlag(139, [90, 139])).toBeUndefined();
    expect(referenceFlag(139.1, [90, 139])).toBe('high');
    expect(referenceFlag(90, [90, 139])).toBeUndefined();
    expect(referenceFlag(89, [90, 139])).toBe('low');
    expect(referenceFlag(500, null)).toBeUndefined();
  });

  it('formats values with the catalogue decimals, else at most two fraction digits', () => {
    const temperature = { code: { ...loincCodingOf(CATALOG.observations[1]!) }, value: 37, unit: 'Cel' };
    expect(formatObservationValue(temperature, en, CATALOG)).toBe(`37.0${NBSP}°C`);
    expect(formatObservationValue(temperature, uk, CATALOG)).toBe(`37,0${NBSP}°C`);
    expect(formatObservationValue({ ...temperature, value: 37.256 }, en, null)).toBe(`37.26${NBSP}°C`);
    expect(findCatalogObservation(null, '8310-5')).toBeUndefined();
    expect(findCatalogObservation(CATALOG, '8310-5')?.decimals).toBe(1);
  });
});

describe('header and codings', () => {
  it('treats anything but true as unverified or altered', () => {
    expect(demographicsUnverified({ demographicsVerified: true })).toBe(false);
    expect(demographicsUnverified({ demographicsVerified: false })).toBe(true);
    expect(recordsAltered({ recordsIntact: true })).toBe(false);
    expect(recordsAltered({ recordsIntact: false })).toBe(true);
  });

  it('builds codings from catalogue rows and shows them in the interface language', () => {
    const coding = icd10CodingOf(CATALOG.conditions[0]!);
    expect(coding).toEqual({
      system: 'icd10',
      code: 'I10',
      display: 'Есенціальна гіпертензія',
      displayEn: 'Essential hypertension',
    });
    expect(loincCodingOf(CATALOG.observations[0]!).system).toBe('loinc');
    expect(codingDisplay(coding, uk)).toBe('Есенціальна гіпертензія');
    expect(codingDisplay(coding, en)).toBe('Essential hypertension');
  });
});

describe('record texts', () => {
  const encounter: ClinicalRecord = {
    kind: 'encounter',
    class: 'inpatient',
    department: 'surgery',
    start: '2026-03-01T09:00:00Z',
    end: null,
    reason: 'Appendicitis',
  };
  const triage: ClinicalRecord = {
    kind: 'triage',
    category: 'immediate',
    chiefComplaint: 'Chest pain',
    mechanism: null,
    assessedAt: '2026-03-01T09:00:00Z',
  };

  it.each<[ClinicalRecord, string]>([
    [condition, 'Essential hypertension (I10)'],
    [allergy, 'Penicillin'],
    [medication, 'Metoprolol 50 mg'],
    [systolic(128, '2026-03-01T09:00:00Z'), `Systolic blood pressure: 128${NBSP}mmHg`],
    [note, 'Day 2'],
    [encounter, 'Appendicitis'],
    [triage, 'Immediate (red): Chest pain'],
  ])('titles %j', (record, title) => {
    expect(recordTitle(record, en, CATALOG)).toBe(title);
  });

  it('lists the details of each kind, leaving out what is not set', () => {
    expect(recordDetails(condition, en, CATALOG)).toEqual(['Active', 'Moderate']);
    expect(
      recordDetails({ ...condition, onset: '2025-12-24', note: 'since winter' } as ClinicalRecord, en, CATALOG),
    ).toEqual(['Active', 'Moderate', 'onset 24/12/2025', 'since winter']);
    // No severity: category, criticality and reaction only.
    expect(recordDetails(allergy, en, CATALOG)).toEqual(['Medication', 'High criticality', 'reaction: rash']);
    expect(recordDetails(medication, en, CATALOG)).toEqual(['Oral', 'twice daily', 'Active', 'since 01/02/2026']);
    expect(recordDetails({ ...medication, end: '2026-02-10' } as ClinicalRecord, uk, CATALOG)[3]).toBe(
      '01.02.2026 – 10.02.2026',
    );
    expect(recordDetails(note, en, CATALOG)).toEqual(['Progress note']);
    expect(recordDetails(triage, en, CATALOG)).toHaveLength(1);
    expect(recordDetails({ ...triage, mechanism: 'fall' } as ClinicalRecord, uk, CATALOG)[1]).toBe('механізм: fall');
    const encounterDetails = recordDetails(encounter, en, CATALOG);
    expect(encounterDetails.slice(0, 2)).toEqual(['Inpatient', 'Surgery']);
    expect(encounterDetails[2]).toMatch(/^since \d{2}\/03\/2026, \d{2}:\d{2}$/);
  });

  it('shows the reference range of a known observation with its decimals, and none without a catalogue', () => {
    const details = recordDetails(systolic(128, '2026-03-01T09:00:00Z'), uk, CATALOG);
    expect(details[1]).toBe('норма 90–139');
    expect(recordDetails(systolic(128, '2026-03-01T09:00:00Z'), uk, null)).toHaveLength(1);
  });
});
