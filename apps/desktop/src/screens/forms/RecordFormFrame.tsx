import { useState, type ReactNode } from 'react';
import type { ClinicalRecord, Department, RecordView } from '../../api/types';
import { Dialog } from '../../components/Dialog';
import { TextAreaField } from '../../components/fields';
import { Icon } from '../../components/Icon';
import { useToast } from '../../components/Toast';
import { useTranslator, type TranslationKey } from '../../i18n';
import { checkChangeReason, hasErrors, recordTitle } from '../../records';
import { useCodeCatalog } from '../../shared/CodeCatalog';
import { useRecordSubmit, type FieldErrors, type FieldMap, type RecordSubmit } from './useRecordSubmit';

/** What every record form is given by the host. */
export interface RecordFormProps {
  patientId: string;
  /** The default department of an encounter. */
  department: Department;
  /** The record being amended, or null when adding. */
  amend: RecordView | null;
  /** When the form was asked for; the defaults come from it. */
  now: Date;
  onSaved: (views: RecordView[]) => void;
  onClose: () => void;
}

export interface RecordFormFrameProps {
  title: string;
  amend: RecordView | null;
  form: RecordSubmit;
  changeReason: string;
  onChangeReason: (text: string) => void;
  onSubmit: () => void;
  onClose: () => void;
  children: ReactNode;
}

/** The wide modal of a record form: title, general message, fields, amendment reason and footer. */
export function RecordFormFrame({
  title,
  amend,
  form,
  changeReason,
  onChangeReason,
  onSubmit,
  onClose,
  children,
}: RecordFormFrameProps) {
  const tr = useTranslator();
  const catalog = useCodeCatalog();
  const heading = amend ? tr.t('form.amendTitle', { title: recordTitle(amend.record, tr, catalog) }) : title;
  return (
    <Dialog
      title={heading}
      onClose={onClose}
      onSubmit={onSubmit}
      busy={form.busy}
      wide
      footer={
        <>
          <button type="button" className="btn" onClick={onClose} disabled={form.busy}>
            {tr.t('common.cancel')}
          </button>
          <button type="submit" className="btn btn-primary" disabled={form.busy}>
            {tr.t(form.busy ? 'common.saving' : 'common.save')}
          </button>
        </>
      }
    >
      {form.general !== null && (
        <div className="alert-inline" role="alert">
          <Icon name="xCircle" />
          <span>{form.general}</span>
        </div>
      )}
      <div className="form-grid">{children}</div>
      {amend && (
        <TextAreaField
          label={tr.t('form.amendReason')}
          rows={2}
          value={changeReason}
          onChange={onChangeReason}
          hint={tr.t('form.reasonHint')}
          error={form.errors.changeReason}
        />
      )}
    </Dialog>
  );
}

/** "{label} (optional)". */
export function useOptionalLabel(): (key: TranslationKey) => string {
  const tr = useTranslator();
  return (key) => tr.t('common.optional', { label: tr.t(key) });
}

export interface SingleRecordForm {
  form: RecordSubmit;
  changeReason: string;
  setChangeReason: (text: string) => void;
  /** The field errors as texts. */
  errors: FieldErrors;
  /**
   * Checks the change reason too, shows the page's own errors or sends the
   * one record; a saved record shows its toast and closes the form.
   */
  save: (
    record: ClinicalRecord | null,
    fields: FieldMap,
    local: Record<string, TranslationKey | null>,
  ) => Promise<void>;
}

/** The state and saving of a form that writes one record. */
export function useSingleRecordForm(props: RecordFormProps): SingleRecordForm {
  const tr = useTranslator();
  const toast = useToast();
  const form = useRecordSubmit(props.patientId, props.amend, props.onSaved);
  const [changeReason, setChangeReason] = useState('');
  const { amend, onClose } = props;

  const save: SingleRecordForm['save'] = async (record, fields, local) => {
    const messages: Record<string, string> = {};
    for (const [slot, key] of Object.entries(local)) if (key) messages[slot] = tr.t(key);
    if (amend) {
      const check = checkChangeReason(changeReason);
      if (check) messages.changeReason = tr.t(check);
    }
    if (hasErrors(messages) || record === null) {
      form.setErrors(messages);
      form.setGeneral(null);
      return;
    }
    const saved = await form.submit([{ record, fields }], changeReason);
    if (saved.length === 1) {
      toast('success', tr.t(amend ? 'toast.recordAmended' : 'toast.recordSaved'));
      onClose();
    }
  };

  return { form, changeReason, setChangeReason, errors: form.errors, save };
}
