// The six forms that write one record each: condition, allergy, medication,
// note, encounter and triage.

import { useState, type Dispatch, type SetStateAction } from 'react';
import type {
  AllergyCategory,
  ClinicalRecord,
  Coding,
  ConditionStatus,
  Criticality,
  Department,
  EncounterClass,
  MedicationStatus,
  NoteType,
  Route,
  Severity,
  TriageCategory,
} from '../../api/types';
import { useSession } from '../../app/session';
import { useErrorsClearedOnEdit } from '../../components/fieldErrors';
import { CheckboxField, SelectField, TextAreaField, TextField } from '../../components/fields';
import {
  ALLERGY_CATEGORIES,
  CONDITION_STATUSES,
  CRITICALITIES,
  DEPARTMENTS,
  ENCOUNTER_CLASSES,
  isoToLocalInput,
  MEDICATION_STATUSES,
  NOTE_TYPES,
  ROUTES,
  SEVERITIES,
  toLocalDateTimeInput,
  TRIAGE_CATEGORIES,
  useTranslator,
  type TranslationKey,
} from '../../i18n';
import { checkTextField, optionalText } from '../../records';
import { useCodeCatalog } from '../../shared/CodeCatalog';
import { checkDate, checkDateTime, todayDate } from './formTime';
import { IcdPicker } from './IcdPicker';
import { RecordFormFrame, useOptionalLabel, useSingleRecordForm, type RecordFormProps } from './RecordFormFrame';

type Local = Record<string, TranslationKey | null>;

/** A select over a value list whose texts are "{prefix}.{value}". */
function useOptions<T extends string>(values: readonly T[], prefix: string) {
  const tr = useTranslator();
  return values.map((value) => ({ value, label: tr.t(`${prefix}.${value}` as TranslationKey) }));
}

/** The record of the amended view when it is of this kind. */
function amended<K extends ClinicalRecord['kind']>(
  props: RecordFormProps,
  kind: K,
): Extract<ClinicalRecord, { kind: K }> | null {
  const record = props.amend?.record;
  return record && record.kind === kind ? (record as Extract<ClinicalRecord, { kind: K }>) : null;
}

/** A select without an empty option ignores an empty choice. */
function keep<T extends string>(setter: Dispatch<SetStateAction<T>>): (value: string) => void {
  return (value) => {
    if (value !== '') setter(value as T);
  };
}

export function ConditionForm(props: RecordFormProps) {
  const tr = useTranslator();
  const optional = useOptionalLabel();
  const catalog = useCodeCatalog();
  const old = amended(props, 'condition');
  const { form, errors, save, changeReason, setChangeReason } = useSingleRecordForm(props);
  const [code, setCode] = useState<Coding | null>(old ? old.code : null);
  const [status, setStatus] = useState<ConditionStatus>(old?.clinicalStatus ?? 'active');
  const [severity, setSeverity] = useState<Severity | ''>(old?.severity ?? '');
  const [onset, setOnset] = useState(old?.onset ?? '');
  const [note, setNote] = useState(old?.note ?? '');

  const submit = () => {
    const local: Local = {
      code: code ? null : 'form.icdPick',
      onset: checkDate(onset, false),
      note: checkTextField(note, 2000, { required: false }),
    };
    const record: ClinicalRecord | null = code && {
      kind: 'condition',
      code: { system: 'icd10', code: code.code, display: code.display, displayEn: code.displayEn },
      clinicalStatus: status,
      onset: onset === '' ? null : onset,
      severity: severity === '' ? null : severity,
      note: optionalText(note),
    };
    void save(record, { code: 'code', onset: 'onset', note: 'note' }, local);
  };

  useErrorsClearedOnEdit(form.errors, form.setErrors, { code, onset, note, changeReason });

  return (
    <RecordFormFrame
      title={tr.t('form.conditionTitle')}
      amend={props.amend}
      form={form}
      changeReason={changeReason}
      onChangeReason={setChangeReason}
      onSubmit={submit}
      onClose={props.onClose}
    >
      <IcdPicker rows={catalog?.conditions ?? null} chosen={code} onChoose={setCode} error={errors.code} />
      <SelectField
        label={tr.t('form.conditionStatus')}
        value={status}
        options={useOptions(CONDITION_STATUSES, 'conditionStatus')}
        onChange={keep(setStatus)}
      />
      <SelectField
        label={optional('form.severity')}
        value={severity}
        placeholder="—"
        options={useOptions(SEVERITIES, 'severity')}
        onChange={(value) => setSeverity(value as Severity | '')}
      />
      <TextField
        type="date"
        label={optional('form.onset')}
        value={onset}
        onChange={setOnset}
        max={todayDate(props.now)}
        error={errors.onset}
      />
      <TextAreaField
        className="span-2"
        rows={2}
        label={optional('form.note')}
        value={note}
        onChange={setNote}
        error={errors.note}
      />
    </RecordFormFrame>
  );
}

export function AllergyForm(props: RecordFormProps) {
  const tr = useTranslator();
  const optional = useOptionalLabel();
  const old = amended(props, 'allergy');
  const { form, errors, save, changeReason, setChangeReason } = useSingleRecordForm(props);
  const [substance, setSubstance] = useState(old?.substance ?? '');
  const [category, setCategory] = useState<AllergyCategory>(old?.category ?? 'medication');
  const [criticality, setCriticality] = useState<Criticality>(old?.criticality ?? 'low');
  const [severity, setSeverity] = useState<Severity>(old?.severity ?? 'moderate');
  const [reaction, setReaction] = useState(old?.reaction ?? '');

  const submit = () => {
    const local: Local = {
      substance: checkTextField(substance, 120),
      reaction: checkTextField(reaction, 200, { required: false }),
    };
    void save(
      {
        kind: 'allergy',
        substance: substance.trim(),
        category,
        reaction: optionalText(reaction),
        severity,
        criticality,
      },
      { substance: 'substance', reaction: 'reaction' },
      local,
    );
  };

  useErrorsClearedOnEdit(form.errors, form.setErrors, { substance, reaction, changeReason });

  return (
    <RecordFormFrame
      title={tr.t('form.allergyTitle')}
      amend={props.amend}
      form={form}
      changeReason={changeReason}
      onChangeReason={setChangeReason}
      onSubmit={submit}
      onClose={props.onClose}
    >
      <TextField
        className="span-2"
        label={tr.t('form.substance')}
        value={substance}
        onChange={setSubstance}
        error={errors.substance}
      />
      <SelectField
        label={tr.t('form.category')}
        value={category}
        options={useOptions(ALLERGY_CATEGORIES, 'allergyCategory')}
        onChange={keep(setCategory)}
      />
      <SelectField
        label={tr.t('form.criticality')}
        value={criticality}
        options={useOptions(CRITICALITIES, 'criticality')}
        onChange={keep(setCriticality)}
      />
      <SelectField
        label={tr.t('form.severity')}
        value={severity}
        options={useOptions(SEVERITIES, 'severity')}
        onChange={keep(setSeverity)}
      />
      <TextField label={optional('form.reaction')} value={reaction} onChange={setReaction} error={errors.reaction} />
    </RecordFormFrame>
  );
}

export function MedicationForm(props: RecordFormProps) {
  const tr = useTranslator();
  const optional = useOptionalLabel();
  const old = amended(props, 'medication');
  const { form, errors, save, changeReason, setChangeReason } = useSingleRecordForm(props);
  const [name, setName] = useState(old?.name ?? '');
  const [dose, setDose] = useState(old?.dose ?? '');
  const [route, setRoute] = useState<Route>(old?.route ?? 'oral');
  const [frequency, setFrequency] = useState(old?.frequency ?? '');
  const [status, setStatus] = useState<MedicationStatus>(old?.status ?? 'active');
  const [indication, setIndication] = useState(old?.indication ?? '');
  const [start, setStart] = useState(old?.start ?? todayDate(props.now));
  const [end, setEnd] = useState(old?.end ?? '');
  const [critical, setCritical] = useState(old?.critical ?? false);

  const submit = () => {
    const endCheck = checkDate(end, false, null);
    const local: Local = {
      name: checkTextField(name, 120),
      dose: checkTextField(dose, 60),
      frequency: checkTextField(frequency, 80),
      indication: checkTextField(indication, 200, { required: false }),
      start: checkDate(start, true),
      end: endCheck ?? (end !== '' && start !== '' && end < start ? 'reason.beforeStart' : null),
    };
    void save(
      {
        kind: 'medication',
        name: name.trim(),
        dose: dose.trim(),
        route,
        frequency: frequency.trim(),
        status,
        critical,
        start,
        end: end === '' ? null : end,
        indication: optionalText(indication),
      },
      { name: 'name', dose: 'dose', frequency: 'frequency', indication: 'indication', start: 'start', end: 'end' },
      local,
    );
  };

  useErrorsClearedOnEdit(form.errors, form.setErrors, { name, dose, frequency, indication, start, end, changeReason });

  return (
    <RecordFormFrame
      title={tr.t('form.medicationTitle')}
      amend={props.amend}
      form={form}
      changeReason={changeReason}
      onChangeReason={setChangeReason}
      onSubmit={submit}
      onClose={props.onClose}
    >
      <TextField label={tr.t('form.medName')} value={name} onChange={setName} error={errors.name} />
      <TextField label={tr.t('form.dose')} value={dose} onChange={setDose} error={errors.dose} />
      <SelectField
        label={tr.t('form.route')}
        value={route}
        options={useOptions(ROUTES, 'route')}
        onChange={keep(setRoute)}
      />
      <TextField label={tr.t('form.frequency')} value={frequency} onChange={setFrequency} error={errors.frequency} />
      <SelectField
        label={tr.t('form.medStatus')}
        value={status}
        options={useOptions(MEDICATION_STATUSES, 'medicationStatus')}
        onChange={keep(setStatus)}
      />
      <TextField
        label={optional('form.indication')}
        value={indication}
        onChange={setIndication}
        error={errors.indication}
      />
      <TextField
        type="date"
        label={tr.t('form.start')}
        value={start}
        onChange={setStart}
        max={todayDate(props.now)}
        error={errors.start}
      />
      <TextField type="date" label={optional('form.end')} value={end} onChange={setEnd} error={errors.end} />
      <CheckboxField className="span-2" label={tr.t('form.critical')} checked={critical} onChange={setCritical} />
    </RecordFormFrame>
  );
}

export function NoteForm(props: RecordFormProps) {
  const tr = useTranslator();
  const { session } = useSession();
  const old = amended(props, 'note');
  const { form, errors, save, changeReason, setChangeReason } = useSingleRecordForm(props);
  const [noteType, setNoteType] = useState<NoteType>(
    old?.noteType ?? (session.user.role === 'nurse' ? 'nursing' : 'progress'),
  );
  const [title, setTitle] = useState(old?.title ?? '');
  const [text, setText] = useState(old?.text ?? '');

  const submit = () => {
    const local: Local = {
      title: checkTextField(title, 200),
      text: checkTextField(text, 20000, { multiline: true }),
    };
    void save(
      { kind: 'note', noteType, title: title.trim(), text: text.trim() },
      { title: 'title', text: 'text' },
      local,
    );
  };

  useErrorsClearedOnEdit(form.errors, form.setErrors, { title, text, changeReason });

  return (
    <RecordFormFrame
      title={tr.t('form.noteTitle')}
      amend={props.amend}
      form={form}
      changeReason={changeReason}
      onChangeReason={setChangeReason}
      onSubmit={submit}
      onClose={props.onClose}
    >
      <SelectField
        label={tr.t('form.noteType')}
        value={noteType}
        options={useOptions(NOTE_TYPES, 'noteType')}
        onChange={keep(setNoteType)}
      />
      <TextField label={tr.t('form.noteHeading')} value={title} onChange={setTitle} error={errors.title} />
      <TextAreaField
        className="span-2"
        rows={8}
        label={tr.t('form.noteText')}
        value={text}
        onChange={setText}
        error={errors.text}
      />
    </RecordFormFrame>
  );
}

export function EncounterForm(props: RecordFormProps) {
  const tr = useTranslator();
  const optional = useOptionalLabel();
  const old = amended(props, 'encounter');
  const { form, errors, save, changeReason, setChangeReason } = useSingleRecordForm(props);
  const [klass, setKlass] = useState<EncounterClass>(old?.class ?? 'inpatient');
  const [department, setDepartment] = useState<Department>(old?.department ?? props.department);
  const [start, setStart] = useState(old ? isoToLocalInput(old.start) : toLocalDateTimeInput(props.now));
  const [end, setEnd] = useState(old?.end ? isoToLocalInput(old.end) : '');
  const [reason, setReason] = useState(old?.reason ?? '');

  const submit = () => {
    const startTime = checkDateTime(start, { required: true });
    const endTime = checkDateTime(end, { required: false, future: false });
    const beforeStart =
      endTime.iso !== null && startTime.iso !== null && Date.parse(endTime.iso) < Date.parse(startTime.iso);
    const local: Local = {
      start: startTime.error,
      end: endTime.error ?? (beforeStart ? 'reason.beforeStart' : null),
      visitReason: checkTextField(reason, 500),
    };
    const record: ClinicalRecord | null = startTime.iso
      ? { kind: 'encounter', class: klass, department, start: startTime.iso, end: endTime.iso, reason: reason.trim() }
      : null;
    void save(record, { reason: 'visitReason', start: 'start', end: 'end' }, local);
  };

  useErrorsClearedOnEdit(form.errors, form.setErrors, { start, end, visitReason: reason, changeReason });

  return (
    <RecordFormFrame
      title={tr.t('form.encounterTitle')}
      amend={props.amend}
      form={form}
      changeReason={changeReason}
      onChangeReason={setChangeReason}
      onSubmit={submit}
      onClose={props.onClose}
    >
      <SelectField
        label={tr.t('form.encounterClass')}
        value={klass}
        options={useOptions(ENCOUNTER_CLASSES, 'encounterClass')}
        onChange={keep(setKlass)}
      />
      <SelectField
        label={tr.t('form.department')}
        value={department}
        options={useOptions(DEPARTMENTS, 'department')}
        onChange={keep(setDepartment)}
      />
      <TextField
        type="datetime-local"
        label={tr.t('form.start')}
        value={start}
        onChange={setStart}
        max={toLocalDateTimeInput(props.now)}
        error={errors.start}
      />
      <TextField type="datetime-local" label={optional('form.end')} value={end} onChange={setEnd} error={errors.end} />
      <TextAreaField
        className="span-2"
        rows={2}
        label={tr.t('form.encounterReason')}
        value={reason}
        onChange={setReason}
        error={errors.visitReason}
      />
    </RecordFormFrame>
  );
}

export function TriageForm(props: RecordFormProps) {
  const tr = useTranslator();
  const optional = useOptionalLabel();
  const old = amended(props, 'triage');
  const { form, errors, save, changeReason, setChangeReason } = useSingleRecordForm(props);
  const [category, setCategory] = useState<TriageCategory>(old?.category ?? 'delayed');
  const [assessedAt, setAssessedAt] = useState(old ? isoToLocalInput(old.assessedAt) : toLocalDateTimeInput(props.now));
  const [complaint, setComplaint] = useState(old?.chiefComplaint ?? '');
  const [mechanism, setMechanism] = useState(old?.mechanism ?? '');

  const submit = () => {
    const time = checkDateTime(assessedAt, { required: true });
    const local: Local = {
      assessedAt: time.error,
      chiefComplaint: checkTextField(complaint, 500),
      mechanism: checkTextField(mechanism, 200, { required: false }),
    };
    const record: ClinicalRecord | null = time.iso
      ? {
          kind: 'triage',
          category,
          chiefComplaint: complaint.trim(),
          mechanism: optionalText(mechanism),
          assessedAt: time.iso,
        }
      : null;
    void save(record, { chiefComplaint: 'chiefComplaint', mechanism: 'mechanism', assessedAt: 'assessedAt' }, local);
  };

  useErrorsClearedOnEdit(form.errors, form.setErrors, {
    assessedAt,
    chiefComplaint: complaint,
    mechanism,
    changeReason,
  });

  return (
    <RecordFormFrame
      title={tr.t('form.triageTitle')}
      amend={props.amend}
      form={form}
      changeReason={changeReason}
      onChangeReason={setChangeReason}
      onSubmit={submit}
      onClose={props.onClose}
    >
      <SelectField
        label={tr.t('form.triageCategory')}
        value={category}
        options={useOptions(TRIAGE_CATEGORIES, 'triage')}
        onChange={keep(setCategory)}
      />
      <TextField
        type="datetime-local"
        label={tr.t('form.assessedAt')}
        value={assessedAt}
        onChange={setAssessedAt}
        max={toLocalDateTimeInput(props.now)}
        error={errors.assessedAt}
      />
      <TextAreaField
        className="span-2"
        rows={2}
        label={tr.t('form.complaint')}
        value={complaint}
        onChange={setComplaint}
        error={errors.chiefComplaint}
      />
      <TextField
        className="span-2"
        label={optional('form.mechanism')}
        value={mechanism}
        onChange={setMechanism}
        error={errors.mechanism}
      />
    </RecordFormFrame>
  );
}
