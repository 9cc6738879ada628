import { useCallback, useState } from 'react';
import { normalizeCommandError } from '../../api/client';
import type { ClinicalRecord, RecordView } from '../../api/types';
import { useBackend } from '../../app/useBackend';
import { errorMessage, reasonMessage, useTranslator } from '../../i18n';

/** Which error slot shows a field the back end names in an `invalid` answer. */
export type FieldMap = Readonly<Record<string, string>>;

export interface SubmitItem {
  record: ClinicalRecord;
  fields: FieldMap;
}

export type FieldErrors = Readonly<Record<string, string>>;

export interface RecordSubmit {
  busy: boolean;
  errors: FieldErrors;
  setErrors: (errors: FieldErrors) => void;
  general: string | null;
  setGeneral: (message: string | null) => void;
  /** Sends the items one call each and stops at the first failure; resolves to the saved views. */
  submit: (items: readonly SubmitItem[], changeReason?: string) => Promise<RecordView[]>;
}

/** The submission machinery of every record form. */
export function useRecordSubmit(
  patientId: string,
  amended: RecordView | null,
  onSaved: (views: RecordView[]) => void,
): RecordSubmit {
  const tr = useTranslator();
  const api = useBackend();
  const [busy, setBusy] = useState(false);
  const [errors, setErrors] = useState<FieldErrors>({});
  const [general, setGeneral] = useState<string | null>(null);

  const submit = useCallback(
    async (items: readonly SubmitItem[], changeReason = '') => {
      setBusy(true);
      setErrors({});
      setGeneral(null);
      const saved: RecordView[] = [];
      for (const item of items) {
        try {
          saved.push(
            amended
              ? await api.amendRecord(amended.recordId, item.record, changeReason.trim())
              : await api.addRecord(patientId, item.record),
          );
        } catch (failure) {
          const error = normalizeCommandError(failure);
          if (error.code === 'invalid' && typeof error.field === 'string' && error.field !== '') {
            const slot = amended && error.field === 'reason' ? 'changeReason' : item.fields[error.field];
            const message = reasonMessage(tr, error.reason);
            if (slot !== undefined) setErrors({ [slot]: message });
            else setGeneral(`${message} (${error.field})`);
          } else {
            setGeneral(errorMessage(tr, error));
          }
          break;
        }
      }
      setBusy(false);
      if (saved.length > 0) onSaved(saved);
      return saved;
    },
    [amended, api, patientId, onSaved, tr],
  );

  return { busy, errors, setErrors, general, setGeneral, submit };
}
