import { useState } from 'react';
import { backendApi, normalizeCommandError } from '../api/client';
import type { BackupPreview, CommandError, PassphraseNotRestored } from '../api/types';
import { Dialog } from '../components/Dialog';
import { TextField } from '../components/fields';
import { Icon } from '../components/Icon';
import { errorMessage, useTranslator, type Translator } from '../i18n';
import { throttleSeconds } from './throttle';

export interface RestoreBackupDialogProps {
  onClose: () => void;
  onRestored: () => void;
}

type Phase = 'none' | 'choosing' | 'restoring' | 'restored';

function restoreErrorText(tr: Translator, error: CommandError, seconds: number): string {
  switch (error.code) {
    case 'wrong_credentials':
      return tr.t('login.wrongCredentials');
    case 'throttled':
      return tr.t('login.throttled', { seconds });
    case 'forbidden':
      return tr.t('restore.forbidden');
    case 'integrity':
      return tr.t('restore.integrity');
    case 'invalid':
      return error.field === 'currentPassphrase' ? tr.t('restore.liveAccountNotProven') : errorMessage(tr, error);
    default:
      return errorMessage(tr, error);
  }
}

/** Picks a backup folder, shows what it holds, and restores it with an account of the backup. */
export function RestoreBackupDialog({ onClose, onRestored }: RestoreBackupDialogProps) {
  const tr = useTranslator();
  const [chosen, setChosen] = useState<BackupPreview | null>(null);
  const [username, setUsername] = useState('');
  const [passphrase, setPassphrase] = useState('');
  // Her passphrase in the vault on this computer, when it changed since the backup.
  const [currentPassphrase, setCurrentPassphrase] = useState('');
  const [phase, setPhase] = useState<Phase>('none');
  // The throttle wait is fixed when the failure arrives.
  const [error, setError] = useState<{ error: CommandError; seconds: number } | null>(null);
  // After a restore that could not keep some members' passphrases: who they are.
  const [notRestored, setNotRestored] = useState<PassphraseNotRestored[]>([]);
  // After a restore over a damaged vault whose log couldn't be read.
  const [liveLogUnread, setLiveLogUnread] = useState(false);

  const idle = phase === 'none';
  const otherVault = chosen !== null && chosen.sameVault === false;
  const canRestore = chosen !== null && !otherVault && username.trim() !== '' && passphrase !== '';

  const fail = (failure: unknown) => {
    const normalized = normalizeCommandError(failure);
    setError({ error: normalized, seconds: throttleSeconds(normalized.retryAfterSecs) });
  };

  const choose = () => {
    if (!idle) return;
    setPhase('choosing');
    setError(null);
    backendApi.chooseBackup().then(
      (preview) => {
        setPhase('none');
        if (preview !== null) setChosen(preview);
      },
      (failure: unknown) => {
        setPhase('none');
        setChosen(null);
        fail(failure);
      },
    );
  };

  const restore = () => {
    if (!canRestore || !idle) return;
    setPhase('restoring');
    setError(null);
    backendApi.restoreBackup(username.trim(), passphrase, currentPassphrase || undefined).then(
      (result) => {
        setPassphrase('');
        setCurrentPassphrase('');
        const members = result?.passphrasesNotRestored ?? [];
        const unread = result?.liveLogUnread === true;
        if (members.length === 0 && !unread) {
          onRestored();
          return;
        }
        setNotRestored(members);
        setLiveLogUnread(unread);
        setPhase('restored');
      },
      (failure: unknown) => {
        setPhase('none');
        setPassphrase('');
        setCurrentPassphrase('');
        fail(failure);
      },
    );
  };

  if (phase === 'restored') {
    // The vault is replaced already: every way out goes on as after any restore.
    return (
      <Dialog
        title={tr.t('restore.title')}
        onClose={onRestored}
        onSubmit={onRestored}
        wide
        alert
        footer={
          <button type="submit" className="btn btn-primary">
            {tr.t('restore.continue')}
          </button>
        }
      >
        <div className="stack">
          {liveLogUnread && (
            <div className="alert-inline warning" role="status">
              <Icon name="alertTriangle" />
              <span>{tr.t('restore.liveLogUnread')}</span>
            </div>
          )}
          {notRestored.length > 0 && (
            <>
              <div className="alert-inline warning" role="status">
                <Icon name="alertTriangle" />
                <span>{tr.t('restore.passphrasesNotRestored')}</span>
              </div>
              <ul className="restore-not-restored">
                {notRestored.map((member) => (
                  <li key={member.id}>
                    {member.displayName} <span className="secondary">({member.username})</span>
                  </li>
                ))}
              </ul>
            </>
          )}
        </div>
      </Dialog>
    );
  }

  let verdict = null;
  if (chosen !== null) {
    verdict =
      chosen.sameVault === false ? (
        <div className="alert-inline" role="alert">
          <Icon name="xCircle" />
          <span>{tr.t('restore.otherVault')}</span>
        </div>
      ) : (
        <div className="alert-inline warning" role="status">
          <Icon name="info" />
          {/* One text block: the two sentences read on as one warning, not as two columns. */}
          <span>
            {chosen.sameVault === null ? tr.t('restore.noVault') : tr.t('restore.sameVault')}
            {chosen.sameVault === true && ` ${tr.t('restore.carriedOver')}`}
          </span>
        </div>
      );
  }

  return (
    <Dialog
      title={tr.t('restore.title')}
      onClose={onClose}
      onSubmit={restore}
      busy={!idle}
      wide
      alert
      footer={
        <>
          <button type="button" className="btn" onClick={onClose} disabled={!idle}>
            {tr.t('common.cancel')}
          </button>
          <button type="submit" className="btn btn-danger" disabled={!canRestore || !idle}>
            <Icon name="refresh" />
            {phase === 'restoring' ? tr.t('restore.working') : tr.t('restore.submit')}
          </button>
        </>
      }
    >
      <div className="stack">
        <p>{tr.t('restore.intro')}</p>
        <div className="row">
          <button type="button" className="btn" onClick={choose} disabled={!idle}>
            <Icon name="download" />
            {chosen === null ? tr.t('restore.choose') : tr.t('restore.chooseAnother')}
          </button>
        </div>
        {chosen !== null && (
          <>
            <dl className="kv">
              <dt>{tr.t('restore.backup')}</dt>
              <dd className="num">{chosen.id}</dd>
              <dt>{tr.t('restore.made')}</dt>
              <dd>{tr.dateTime(chosen.createdAt)}</dd>
              <dt>{tr.t('restore.entries')}</dt>
              <dd className="num">{chosen.auditEntries}</dd>
            </dl>
            <p className="field-hint">{tr.t('restore.unverified')}</p>
            {verdict}
            {!otherVault && (
              <>
                <p className="secondary">{tr.t('restore.signIn')}</p>
                <TextField
                  label={tr.t('login.username')}
                  value={username}
                  onChange={setUsername}
                  autoComplete="username"
                />
                <TextField
                  label={chosen.sameVault === true ? tr.t('restore.backupPassphrase') : tr.t('login.passphrase')}
                  type="password"
                  value={passphrase}
                  onChange={setPassphrase}
                  autoComplete="current-password"
                />
                {chosen.sameVault === true && (
                  <TextField
                    label={tr.t('restore.currentPassphrase')}
                    hint={tr.t('restore.currentPassphraseHint')}
                    type="password"
                    value={currentPassphrase}
                    onChange={setCurrentPassphrase}
                    autoComplete="off"
                  />
                )}
              </>
            )}
          </>
        )}
        {error !== null && (
          <div className="alert-inline" role="alert">
            <Icon name="xCircle" />
            <span>{restoreErrorText(tr, error.error, error.seconds)}</span>
          </div>
        )}
      </div>
    </Dialog>
  );
}
