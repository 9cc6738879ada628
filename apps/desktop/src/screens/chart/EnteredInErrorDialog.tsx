import { useState } from 'react';
import { normalizeCommandError } from '../../api/client';
import type { RecordView } from '../../api/types';
import { useBackend } from '../../app/useBackend';
import { Dialog } from '../../components/Dialog';
import { TextAreaField } from '../../components/fields';
import { Icon } from '../../components/Icon';
import { useToast } from '../../components/Toast';
import { errorMessage, reasonMessage, useTranslator } from '../../i18n';
import { checkChangeReason, recordTitle } from '../../records';
import { useCodeCatalog } from '../../shared/CodeCatalog';
import { ErrorLine } from '../../components/ErrorLine';

export interface EnteredInErrorDialogProps {
  view: RecordView;
  onDone: (view: RecordView) => void;
  onClose: () => void;
}

/** Asks for the reason, then marks the record entered in error; nothing is deleted. */
export function EnteredInErrorDialog({ view, onDone, onClose }: EnteredInErrorDialogProps) {
  const tr = useTranslator();
  const catalog = useCodeCatalog();
  const toast = useToast();
  const api = useBackend();
  const [reason, setReason] = useState('');
  const [fieldError, setFieldError] = useState<string | null>(null);
  const [general, setGeneral] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);

  const submit = async () => {
    const check = checkChangeReason(reason);
    if (check !== null) {
      setFieldError(tr.t(check));
      return;
    }
    setBusy(true);
    setFieldError(null);
    setGeneral(null);
    try {
      const done = await api.markEnteredInError(view.recordId, reason.trim());
      toast('success', tr.t('toast.recordMarked'));
      onDone(done);
    } catch (failure) {
      setBusy(false);
      const error = normalizeCommandError(failure);
      if (error.code === 'invalid' && error.field === 'reason') setFieldError(reasonMessage(tr, error.reason));
      else setGeneral(errorMessage(tr, error));
    }
  };

  return (
    <Dialog
      title={tr.t('form.eieTitle')}
      onClose={onClose}
      onSubmit={() => void submit()}
      busy={busy}
      alert
      footer={
        <>
          <button type="button" className="btn" onClick={onClose} disabled={busy}>
            {tr.t('common.cancel')}
          </button>
          <button type="submit" className="btn btn-danger" disabled={busy}>
            <Icon name="ban" />
            {tr.t('form.eieSubmit')}
          </button>
        </>
      }
    >
      <div className="stack">
        <p className="record-title">{recordTitle(view.record, tr, catalog)}</p>
        <div className="alert-inline warning">
          <Icon name="info" />
          <span>{tr.t('form.eieBody')}</span>
        </div>
        {general !== null && <ErrorLine text={general} />}
        <TextAreaField
          label={tr.t('form.eieReason')}
          rows={2}
          value={reason}
          onChange={(text) => {
            setReason(text);
            setFieldError(null);
          }}
          hint={tr.t('form.reasonHint')}
          error={fieldError}
        />
      </div>
    </Dialog>
  );
}
