// The vital-signs form (one observation per filled measurement) and the
// observation form (one laboratory result, or an amendment of any observation).

import { useState } from 'react';
import type { CatalogObservation, ClinicalRecord, ObservationRecord } from '../../api/types';
import { useErrorsClearedOnEdit } from '../../components/fieldErrors';
import { SelectField, TextField } from '../../components/fields';
import { useToast } from '../../components/Toast';
import { isoToLocalInput, parseDecimal, toLocalDateTimeInput, useTranslator, type Translator } from '../../i18n';
import {
  checkChangeReason,
  findCatalogObservation,
  hasErrors,
  loincCodingOf,
  VITAL_ORDER,
  VitalCode,
} from '../../records';
import { useCodeCatalog } from '../../shared/CodeCatalog';
import { checkDateTime } from './formTime';
import { RecordFormFrame, type RecordFormProps } from './RecordFormFrame';
import { useRecordSubmit, type SubmitItem } from './useRecordSubmit';

function observationOf(row: CatalogObservation, value: number, effectiveAt: string): ObservationRecord {
  return { kind: 'observation', code: loincCodingOf(row), category: row.category, value, unit: row.unit, effectiveAt };
}

/** "Enter a number." or "Allowed from {min} to {max}." for a typed value, else the number. */
function checkValue(
  tr: Translator,
  text: string,
  plausible: readonly [number, number],
): { value: number } | { error: string } {
  const value = parseDecimal(text);
  if (value === null) return { error: tr.t('reason.number') };
  if (value < plausible[0] || value > plausible[1]) {
    return { error: tr.t('reason.range', { min: tr.number(plausible[0]), max: tr.number(plausible[1]) }) };
  }
  return { value };
}

const nameOf = (tr: Translator, row: CatalogObservation) => (tr.lang === 'uk' ? row.uk : row.en);

/** "{name}, {unit}", or the name alone for a unit without a label. */
function withUnit(tr: Translator, name: string, unit: string): string {
  const label = tr.unit(unit);
  return label === '' ? name : `${name}, ${label}`;
}

export function VitalSignsForm(props: RecordFormProps) {
  const tr = useTranslator();
  const toast = useToast();
  const catalog = useCodeCatalog();
  const form = useRecordSubmit(props.patientId, null, props.onSaved);
  const [values, setValues] = useState<Readonly<Record<string, string>>>({});
  const [effectiveAt, setEffectiveAt] = useState(toLocalDateTimeInput(props.now));

  const rows = VITAL_ORDER.map((code) => findCatalogObservation(catalog, code)).filter(
    (row): row is CatalogObservation => row !== undefined,
  );
  const systolic = rows.find((row) => row.code === VitalCode.systolic);
  const diastolic = rows.find((row) => row.code === VitalCode.diastolic);
  const pair = systolic !== undefined && diastolic !== undefined;
  const text = (code: string) => values[code] ?? '';
  const set = (code: string) => (value: string) => setValues((previous) => ({ ...previous, [code]: value }));

  const submit = async () => {
    const errors: Record<string, string> = {};
    const time = checkDateTime(effectiveAt, { required: true });
    if (time.error) errors.effectiveAt = tr.t(time.error);
    const queued: Array<SubmitItem & { code: string }> = [];
    for (const row of rows) {
      const typed = text(row.code);
      if (typed.trim() === '') continue;
      const checked = checkValue(tr, typed, row.plausible);
      if ('error' in checked) errors[row.code] = checked.error;
      else if (time.iso !== null && time.error === null)
        queued.push({
          code: row.code,
          record: observationOf(row, checked.value, time.iso),
          fields: { code: row.code, unit: row.code, value: row.code, effectiveAt: 'effectiveAt' },
        });
    }
    if (pair) {
      const sys = text(VitalCode.systolic).trim() !== '';
      const dia = text(VitalCode.diastolic).trim() !== '';
      if (sys !== dia) errors[sys ? VitalCode.diastolic : VitalCode.systolic] = tr.t('reason.bpPair');
    }
    if (hasErrors(errors) || queued.length === 0) {
      form.setErrors(errors);
      form.setGeneral(queued.length === 0 && !hasErrors(errors) ? tr.t('reason.atLeastOne') : null);
      return;
    }
    const saved = await form.submit(queued);
    if (saved.length === queued.length) {
      toast('success', tr.tp('toast.vitalsSaved', saved.length));
      props.onClose();
      return;
    }
    const done = queued.slice(0, saved.length).map((item) => item.code);
    setValues((previous) => {
      const next = { ...previous };
      for (const code of done) delete next[code];
      return next;
    });
    if (saved.length > 0) {
      // A field error stays under its field; anything else gives way to the explanation.
      form.setGeneral(tr.t('form.partialSave'));
    }
  };

  const numberField = (row: CatalogObservation, label: string) => (
    <TextField
      key={row.code}
      label={label}
      inputMode="decimal"
      value={text(row.code)}
      onChange={set(row.code)}
      error={form.errors[row.code]}
    />
  );

  useErrorsClearedOnEdit(form.errors, form.setErrors, { ...values, effectiveAt });

  return (
    <RecordFormFrame
      title={tr.t('form.vitalsTitle')}
      amend={null}
      form={form}
      changeReason=""
      onChangeReason={() => undefined}
      onSubmit={() => void submit()}
      onClose={props.onClose}
    >
      {catalog === null ? (
        <p className="muted span-2">{tr.t('common.loading')}</p>
      ) : (
        <>
          {pair && (
            <fieldset className="span-2 form-grid">
              <legend>{withUnit(tr, tr.t('form.bloodPressure'), systolic.unit)}</legend>
              {numberField(systolic, tr.t('form.systolic'))}
              {numberField(diastolic, tr.t('form.diastolic'))}
            </fieldset>
          )}
          {rows
            .filter((row) => !pair || (row !== systolic && row !== diastolic))
            .map((row) => numberField(row, withUnit(tr, nameOf(tr, row), row.unit)))}
          <TextField
            type="datetime-local"
            label={tr.t('form.effectiveAt')}
            value={effectiveAt}
            onChange={setEffectiveAt}
            max={toLocalDateTimeInput(props.now)}
            error={form.errors.effectiveAt}
          />
        </>
      )}
    </RecordFormFrame>
  );
}

/** The plain number text of a stored value, with a point. */
function valueText(value: number): string {
  return Number.isFinite(value) ? String(value) : '';
}

export function ObservationForm(props: RecordFormProps) {
  const tr = useTranslator();
  const toast = useToast();
  const catalog = useCodeCatalog();
  const old = props.amend?.record.kind === 'observation' ? props.amend.record : null;
  const form = useRecordSubmit(props.patientId, props.amend, props.onSaved);
  const [code, setCode] = useState(old?.code.code ?? '');
  const [value, setValue] = useState(old ? valueText(old.value) : '');
  const [effectiveAt, setEffectiveAt] = useState(
    old ? isoToLocalInput(old.effectiveAt) : toLocalDateTimeInput(props.now),
  );
  const [changeReason, setChangeReason] = useState('');

  const row = code === '' ? undefined : findCatalogObservation(catalog, code);
  const unit = row?.unit ?? old?.unit ?? '';
  const unitText = tr.unit(unit);
  const labs = (catalog?.observations ?? []).filter((r) => r.category === 'laboratory');

  const submit = async () => {
    const errors: Record<string, string> = {};
    if (!old && !row) errors.code = tr.t('reason.required');
    let number: number | null = null;
    if (value.trim() === '') errors.value = tr.t('reason.required');
    else {
      const plausible = row?.plausible ?? ([Number.NEGATIVE_INFINITY, Number.POSITIVE_INFINITY] as const);
      const checked = checkValue(tr, value, plausible);
      if ('error' in checked) errors.value = checked.error;
      else number = checked.value;
    }
    const time = checkDateTime(effectiveAt, { required: true });
    if (time.error) errors.effectiveAt = tr.t(time.error);
    if (old) {
      const check = checkChangeReason(changeReason);
      if (check) errors.changeReason = tr.t(check);
    }
    if (hasErrors(errors) || number === null || time.iso === null) {
      form.setErrors(errors);
      form.setGeneral(null);
      return;
    }
    const record: ClinicalRecord = row
      ? observationOf(row, number, time.iso)
      : { ...(old as ObservationRecord), value: number, effectiveAt: time.iso };
    const saved = await form.submit(
      [{ record, fields: { code: 'code', unit: 'code', value: 'value', effectiveAt: 'effectiveAt' } }],
      changeReason,
    );
    if (saved.length === 1) {
      toast('success', tr.t(old ? 'toast.recordAmended' : 'toast.recordSaved'));
      props.onClose();
    }
  };

  const amendName = old ? (row ? nameOf(tr, row) : old.code.display || old.code.code) : '';

  useErrorsClearedOnEdit(form.errors, form.setErrors, { code, value, effectiveAt, changeReason });

  return (
    <RecordFormFrame
      title={tr.t('form.labTitle')}
      amend={props.amend}
      form={form}
      changeReason={changeReason}
      onChangeReason={setChangeReason}
      onSubmit={() => void submit()}
      onClose={props.onClose}
    >
      {old ? (
        <p className="record-title span-2">{amendName}</p>
      ) : (
        <SelectField
          className="span-2"
          label={tr.t('form.labTest')}
          value={code}
          placeholder={tr.t('common.select')}
          options={labs.map((r) => ({ value: r.code, label: `${nameOf(tr, r)} (${tr.unit(r.unit) || '—'})` }))}
          onChange={setCode}
          error={form.errors.code}
        />
      )}
      <TextField
        label={unitText !== '' ? tr.t('form.valueWithUnit', { unit: unitText }) : tr.t('form.value')}
        inputMode="decimal"
        value={value}
        onChange={setValue}
        error={form.errors.value}
      />
      <TextField
        type="datetime-local"
        label={tr.t('form.effectiveAt')}
        value={effectiveAt}
        onChange={setEffectiveAt}
        max={toLocalDateTimeInput(props.now)}
        error={form.errors.effectiveAt}
      />
    </RecordFormFrame>
  );
}
