// Canned answers for the browser checks of the chart, the emergency card, the
// forms, the history drawer and the print view: one patient with a record of
// every kind, a week of vital signs and two laboratory results.

const PATIENT_ID = '0190f1e2-0000-7000-8000-00000000a001';
const DAY = 86_400_000;

let counter = 0;
function view(record, extra = {}) {
  counter += 1;
  const id = `0190f1e2-0000-7000-8000-${String(counter).padStart(12, '0')}`;
  return {
    recordId: id,
    versionId: `${id}-v`,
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

const vital = (code, uk, en, unit, plausible, reference, decimals) => ({
  code,
  uk,
  en,
  unit,
  category: 'vitalSign',
  reference,
  plausible,
  decimals,
});

export const CATALOG = {
  conditions: [
    { code: 'I10', uk: 'Есенціальна гіпертензія', en: 'Essential hypertension' },
    { code: 'E11.9', uk: 'Цукровий діабет 2 типу', en: 'Type 2 diabetes mellitus' },
    { code: 'J45.9', uk: 'Астма, неуточнена', en: 'Asthma, unspecified' },
  ],
  observations: [
    vital('8480-6', 'Систолічний тиск', 'Systolic blood pressure', 'mm[Hg]', [40, 300], [90, 139], 0),
    vital('8462-4', 'Діастолічний тиск', 'Diastolic blood pressure', 'mm[Hg]', [20, 200], [60, 89], 0),
    vital('8867-4', 'Частота серцевих скорочень', 'Heart rate', '/min', [20, 300], [60, 100], 0),
    vital('9279-1', 'Частота дихання', 'Respiratory rate', '/min', [4, 80], [12, 20], 0),
    vital('8310-5', 'Температура тіла', 'Body temperature', 'Cel', [25, 45], [36, 37.2], 1),
    vital('59408-5', 'Сатурація', 'Oxygen saturation by pulse oximetry', '%', [50, 100], [95, 100], 0),
    vital('29463-7', 'Маса тіла', 'Body weight', 'kg', [0.3, 400], null, 1),
    { code: '718-7', uk: 'Гемоглобін', en: 'Hemoglobin', unit: 'g/L', category: 'laboratory', reference: [120, 160], plausible: [10, 250], decimals: 0 },
  ],
};

function observation(code, value, effectiveAt) {
  const row = CATALOG.observations.find((r) => r.code === code);
  return { kind: 'observation', code: { system: 'loinc', code, display: row.uk, displayEn: row.en }, category: row.category, value, unit: row.unit, effectiveAt };
}

/** The answers, with times relative to `now` so the flowsheet shows recent days. */
export function chartAnswers(session, now = Date.now()) {
  counter = 0;
  const at = (daysAgo, hour) => {
    const date = new Date(now - daysAgo * DAY);
    date.setHours(hour, 0, 0, 0);
    return date.toISOString();
  };
  const header = {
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
  const vitals = [];
  const week = [
    [6, 8, 128, 82, 78, 36.7],
    [5, 8, 134, 86, 84, 36.9],
    [4, 8, 142, 91, 92, 37.6],
    [3, 8, 150, 95, 104, 38.2],
    [2, 8, 138, 88, 88, 37.1],
    [1, 8, 131, 84, 80, 36.8],
    [0, 7, 126, 80, 76, 36.6],
  ];
  for (const [ago, hour, sys, dia, hr, temp] of week) {
    vitals.push(view(observation('8480-6', sys, at(ago, hour))));
    vitals.push(view(observation('8462-4', dia, at(ago, hour))));
    vitals.push(view(observation('8867-4', hr, at(ago, hour)), ago === 3 ? { signatureValid: false } : {}));
    vitals.push(view(observation('8310-5', temp, at(ago, hour))));
  }
  vitals.push(view(observation('8867-4', 118, at(3, 14))));
  vitals.push(view(observation('59408-5', 97, at(0, 7))));
  vitals.push(view(observation('718-7', 112, at(4, 9))));
  vitals.push(view(observation('718-7', 124, at(1, 9))));

  const hypertension = view(
    { kind: 'condition', code: { system: 'icd10', code: 'I10', display: 'Есенціальна гіпертензія', displayEn: 'Essential hypertension' }, clinicalStatus: 'active', onset: '2019-04-01', severity: 'moderate', note: null },
    { status: 'amended', versionCount: 2 },
  );
  const penicillin = view(
    { kind: 'allergy', substance: 'Penicillin', category: 'medication', reaction: 'Anaphylaxis', severity: 'severe', criticality: 'high' },
    { signatureValid: false },
  );
  const warfarin = view({ kind: 'medication', name: 'Warfarin', dose: '5 mg', route: 'oral', frequency: 'once daily', status: 'active', critical: true, start: '2026-01-10', end: null, indication: 'Atrial fibrillation' });
  const records = [
    hypertension,
    view({ kind: 'condition', code: { system: 'icd10', code: 'E11.9', display: 'Цукровий діабет 2 типу', displayEn: 'Type 2 diabetes mellitus' }, clinicalStatus: 'active', onset: null, severity: null, note: null }, { status: 'enteredInError', live: false }),
    penicillin,
    view({ kind: 'allergy', substance: 'Latex', category: 'environment', reaction: null, severity: 'mild', criticality: 'low' }),
    warfarin,
    view({ kind: 'medication', name: 'Ramipril', dose: '5 mg', route: 'oral', frequency: 'once daily', status: 'active', critical: false, start: '2025-06-01', end: null, indication: null }),
    view({ kind: 'encounter', class: 'inpatient', department: 'emergency', start: at(2, 9), end: null, reason: 'Fever and palpitations' }),
    view({ kind: 'triage', category: 'delayed', chiefComplaint: 'Fever, palpitations', mechanism: null, assessedAt: at(2, 8) }),
    view({ kind: 'note', noteType: 'admission', title: 'Admission note', text: 'Admitted with fever of 38.2 °C and palpitations.\nOn warfarin: INR ordered.' }),
    view({ kind: 'note', noteType: 'progress', title: 'Day 2', text: 'Afebrile since the morning. Heart rate settling.' }),
    ...vitals,
  ];
  const item = {
    id: PATIENT_ID,
    fullName: header.fullName,
    birthDate: header.demographics.birthDate,
    age: header.age,
    sex: 'female',
    department: 'emergency',
    bloodType: header.bloodType,
    flags: { allergyCount: 2, highRiskAllergy: true, criticalMedicationCount: 1, activeConditionCount: 1, triage: 'delayed', admitted: true, lastActivity: at(0, 7) },
    requiresBreakGlass: false,
    demographicsVerified: true,
  };
  return {
    session,
    code_catalog: CATALOG,
    sync_status: { mode: 'localOnly', transports: [], pendingOutbound: 0 },
    list_patients: { items: [item], nextCursor: null, total: 1 },
    open_chart: { patient: header, records, breakGlassActive: false },
    patient_summary: {
      engine: 'rules-1',
      language: 'en',
      sections: [
        { kind: 'allergies', title: 'Allergies', items: [{ text: 'Anaphylaxis to penicillin.', severity: 'critical', sources: [penicillin.recordId] }] },
        { kind: 'medications', title: 'Medications', items: [{ text: 'On warfarin: check the INR.', severity: 'warning', sources: [warfarin.recordId] }] },
        { kind: 'problems', title: 'Problems', items: [{ text: 'Essential hypertension since 2019.', severity: 'info', sources: [hypertension.recordId] }] },
      ],
      disclaimer: 'Generated by rules from the chart; check the records before acting.',
    },
    record_history: [
      { versionId: 'h1', change: { type: 'created' }, record: { ...hypertension.record, severity: 'mild' }, recordedAt: '2026-02-01T09:00:00Z', author: { id: 'a-2', displayName: 'Maria Shevchenko', role: 'nurse' }, signatureValid: true },
      { versionId: 'h2', change: { type: 'amended', reason: 'Severity reassessed' }, record: hypertension.record, recordedAt: '2026-03-01T10:00:00Z', author: { id: 'a-1', displayName: 'Olena Kovalenko', role: 'doctor' }, signatureValid: true },
    ],
    emergency_card: {
      patient: header,
      allergies: [penicillin, records[3]],
      criticalMedications: [warfarin],
      activeConditions: [hypertension],
      latestVitals: vitals,
      triage: records[7],
      emergencyContact: header.demographics.emergencyContact,
      breakGlassActive: false,
    },
    log_print: null,
    touch: null,
  };
}
