import { useState } from 'react';
import type { BreakGlassReason, BreakGlassRequest, CommandError } from '../api/types';
import { BREAK_GLASS_REASONS, codePointLength, errorMessage, reasonMessage, useTranslator } from '../i18n';
import { checkTextField } from '../records/checks';
import { Dialog } from './Dialog';
import { SelectField, TextAreaField } from './fields';
import { Icon } from './Icon';
import { ErrorLine } from './ErrorLine';

export interface BreakGlassDialogProps {
  patientName: string;
  defaultReason?: BreakGlassReason;
  busy?: boolean;
  error?: CommandError | null;
  onSubmit: (request: BreakGlassRequest) => void;
  onCancel: () => void;
}

const MIN_JUSTIFICATION = 10;
const MAX_JUSTIFICATION = 500;

/**
 * Collects the reason and justification for opening a patient outside the
 * member's department. It calls nothing itself: the screen sends the request
 * and passes busy and the answer's error back in.
 */
export function BreakGlassDialog({
  patientName,
  defaultReason = 'emergencyCare',
  busy = false,
  error = null,
  onSubmit,
  onCancel,
}: BreakGlassDialogProps) {
  const tr = useTranslator();
  const [reason, setReason] = useState<BreakGlassReason>(defaultReason);
  const [text, setText] = useState('');
  // The refusal the justification was edited after: its message under the field is gone.
  const [editedAfter, setEditedAfter] = useState<CommandError | null>(null);

  const justification = text.trim();
  const missing = Math.max(0, MIN_JUSTIFICATION - codePointLength(justification));
  const local = missing > 0 ? null : checkTextField(justification, MAX_JUSTIFICATION);
  const fieldError = error !== null && error.code === 'invalid' && error.field === 'justification';
  const serverMessage = fieldError && editedAfter !== error ? reasonMessage(tr, error.reason) : null;
  const generalMessage = error !== null && !fieldError ? errorMessage(tr, error) : null;
  const canSend = missing === 0 && local === null;

  const submit = () => {
    if (canSend && !busy) onSubmit({ reason, justification });
  };

  const hint =
    missing > 0
      ? `${tr.t('breakGlass.justificationHint')} ${tr.tp('breakGlass.moreChars', missing)}`
      : tr.t('breakGlass.justificationHint');

  return (
    <Dialog
      title={tr.t('breakGlass.title')}
      onClose={onCancel}
      onSubmit={submit}
      busy={busy}
      alert
      footer={
        <>
          <button type="button" className="btn" onClick={onCancel} disabled={busy}>
            {tr.t('common.cancel')}
          </button>
          <button type="submit" className="btn btn-danger" disabled={busy || !canSend}>
            <Icon name="key" />
            {tr.t('breakGlass.submit')}
          </button>
        </>
      }
    >
      <div className="stack">
        {patientName !== '' && <p className="patient-name">{patientName}</p>}
        <div className="alert-inline warning">
          <Icon name="alertTriangle" />
          <span>{tr.t('breakGlass.intro')}</span>
        </div>
        {generalMessage !== null && <ErrorLine text={generalMessage} />}
        <SelectField
          label={tr.t('breakGlass.reason')}
          value={reason}
          options={BREAK_GLASS_REASONS.map((value) => ({ value, label: tr.t(`breakGlassReason.${value}`) }))}
          onChange={(value) => {
            if (value !== '') setReason(value as BreakGlassReason);
          }}
        />
        <TextAreaField
          label={tr.t('breakGlass.justification')}
          rows={3}
          value={text}
          onChange={(value) => {
            setText(value);
            setEditedAfter(error);
          }}
          hint={hint}
          error={local !== null ? tr.t(local) : serverMessage}
        />
        <p className="muted">{tr.t('breakGlass.duration')}</p>
      </div>
    </Dialog>
  );
}
