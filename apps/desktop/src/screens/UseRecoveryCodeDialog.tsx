import { useState } from 'react';
import { backendApi, normalizeCommandError } from '../api/client';
import { Dialog } from '../components/Dialog';
import { useErrorsClearedOnEdit } from '../components/fieldErrors';
import { TextField } from '../components/fields';
import { errorMessage, reasonMessage, useTranslator } from '../i18n';
import { ErrorLine } from '../components/ErrorLine';

export interface UseRecoveryCodeDialogProps {
  onClose: () => void;
  /** The new administrator was enrolled; nobody is signed in. */
  onAdded: () => void;
}

type Field = 'code' | 'username' | 'displayName' | 'passphrase' | 'repeat';
type FieldErrors = Partial<Record<Field, string>>;

/** The fields of `use_recovery_code` whose refusals show under their input. */
const SERVER_FIELDS: readonly string[] = ['code', 'username', 'displayName', 'passphrase'];

/** Adds a new administrator with the vault's recovery code, without any member's passphrase. */
export function UseRecoveryCodeDialog({ onClose, onAdded }: UseRecoveryCodeDialogProps) {
  const tr = useTranslator();
  const [code, setCode] = useState('');
  const [username, setUsername] = useState('');
  const [displayName, setDisplayName] = useState('');
  const [passphrase, setPassphrase] = useState('');
  const [repeat, setRepeat] = useState('');
  const [fieldErrors, setFieldErrors] = useState<FieldErrors>({});
  const [generalError, setGeneralError] = useState<string | null>(null);
  const [busy, setBusy] = useState(false);
  useErrorsClearedOnEdit(fieldErrors, setFieldErrors, { code, username, displayName, passphrase, repeat });

  const submit = () => {
    if (busy) return;
    const errors: FieldErrors = {};
    const required = tr.t('reason.required');
    if (code.trim() === '') errors.code = required;
    if (username.trim() === '') errors.username = required;
    if (displayName.trim() === '') errors.displayName = required;
    if (passphrase !== repeat) errors.repeat = tr.t('staff.mismatch');
    setFieldErrors(errors);
    setGeneralError(null);
    if (Object.keys(errors).length > 0) return;
    setBusy(true);
    backendApi
      .useRecoveryCode(
        code,
        { username: username.trim(), displayName: displayName.trim(), role: 'admin', department: null },
        passphrase,
      )
      .then(onAdded, (failure: unknown) => {
        const error = normalizeCommandError(failure);
        setBusy(false);
        setPassphrase('');
        setRepeat('');
        if (error.code === 'wrong_credentials') {
          setFieldErrors({ code: tr.t('recovery.wrongCode') });
        } else if (error.code === 'invalid' && typeof error.field === 'string' && SERVER_FIELDS.includes(error.field)) {
          setFieldErrors({ [error.field]: reasonMessage(tr, error.reason) });
        } else {
          setGeneralError(errorMessage(tr, error));
        }
      });
  };

  return (
    <Dialog
      title={tr.t('recovery.useTitle')}
      onClose={onClose}
      onSubmit={submit}
      busy={busy}
      footer={
        <>
          <button type="button" className="btn" onClick={onClose} disabled={busy}>
            {tr.t('common.cancel')}
          </button>
          <button type="submit" className="btn btn-primary" disabled={busy}>
            {tr.t('recovery.useConfirm')}
          </button>
        </>
      }
    >
      <div className="stack">
        <p className="secondary">{tr.t('recovery.useHint')}</p>
        <TextField label={tr.t('recovery.code')} value={code} onChange={setCode} error={fieldErrors.code} />
        <TextField
          label={tr.t('login.username')}
          value={username}
          onChange={setUsername}
          error={fieldErrors.username}
        />
        <TextField
          label={tr.t('staff.displayName')}
          value={displayName}
          onChange={setDisplayName}
          error={fieldErrors.displayName}
        />
        <TextField
          label={tr.t('staff.passphrase')}
          type="password"
          autoComplete="new-password"
          value={passphrase}
          onChange={setPassphrase}
          hint={tr.t('staff.passphraseHint')}
          error={fieldErrors.passphrase}
        />
        <TextField
          label={tr.t('staff.repeat')}
          type="password"
          autoComplete="new-password"
          value={repeat}
          onChange={setRepeat}
          error={fieldErrors.repeat}
        />
        {generalError !== null && <ErrorLine text={generalError} />}
      </div>
    </Dialog>
  );
}
