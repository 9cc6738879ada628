import { useEffect, useRef, useState, type FormEvent } from 'react';
import { backendApi, normalizeCommandError } from '../api/client';
import type { CommandError, DemoAccount, SessionInfo, VaultStatus } from '../api/types';
import type { SignInNotice } from '../app/phase';
import { Icon } from '../components/Icon';
import { TextField } from '../components/fields';
import { errorMessage, hasKey, useTranslator, type Translator } from '../i18n';
import { LockScreenLayout } from './LockScreenLayout';
import { RestoreBackupDialog } from './RestoreBackupDialog';
import { throttleSeconds } from './throttle';
import { UseRecoveryCodeDialog } from './UseRecoveryCodeDialog';

export interface SignInScreenProps {
  status: VaultStatus;
  notice: SignInNotice;
  onUnlocked: (session: SessionInfo) => void;
  onRestored: () => void;
}

/** How long the logo takes to open before the application takes over. */
export const HAND_OVER_MS = 360;

/** Why the last lock could not store its checkpoint, as the sentence's reason; null when it did. */
function lockFailureText(tr: Translator, reason: string | null | undefined): string | null {
  if (reason === null || reason === undefined) return null;
  const key = `lockFailure.${reason}`;
  if (reason !== 'other' && hasKey(key)) return tr.t(key);
  return tr.t('lockFailure.other', { code: reason });
}

function motionAllowed(): boolean {
  return typeof window.matchMedia === 'function' && !window.matchMedia('(prefers-reduced-motion: reduce)').matches;
}

/** A vault exists and nobody is signed in: unlock it. */
export function SignInScreen({ status, notice, onUnlocked, onRestored }: SignInScreenProps) {
  const tr = useTranslator();
  const lockFailure = lockFailureText(tr, status.lockFailure);
  const [username, setUsername] = useState('');
  const [passphrase, setPassphrase] = useState('');
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<CommandError | null>(null);
  const [countdown, setCountdown] = useState(0);
  const [unlocked, setUnlocked] = useState(false);
  const [restoreOpen, setRestoreOpen] = useState(false);
  const [recoveryOpen, setRecoveryOpen] = useState(false);
  const [administratorAdded, setAdministratorAdded] = useState(false);
  const handOver = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  const mounted = useRef(true);

  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
      if (handOver.current !== undefined) clearTimeout(handOver.current);
    };
  }, []);

  useEffect(() => {
    if (countdown <= 0) return;
    const timer = setTimeout(() => setCountdown((n) => n - 1), 1000);
    return () => clearTimeout(timer);
  }, [countdown]);

  const signIn = (name: string, secret: string) => {
    if (busy || countdown > 0) return;
    setBusy(true);
    setError(null);
    backendApi.unlock(name.trim(), secret).then(
      (session) => {
        if (!mounted.current) return;
        setUnlocked(true);
        if (motionAllowed()) {
          handOver.current = setTimeout(() => {
            handOver.current = undefined;
            onUnlocked(session);
          }, HAND_OVER_MS);
        } else {
          onUnlocked(session);
        }
      },
      (failure: unknown) => {
        if (!mounted.current) return;
        const normalized = normalizeCommandError(failure);
        setBusy(false);
        setError(normalized);
        setPassphrase('');
        if (normalized.code === 'throttled') setCountdown(throttleSeconds(normalized.retryAfterSecs));
      },
    );
  };

  const canSubmit = !busy && countdown === 0 && username.trim() !== '' && passphrase !== '';
  const submit = (event: FormEvent) => {
    event.preventDefault();
    if (canSubmit) signIn(username, passphrase);
  };
  const signInAsDemo = (account: DemoAccount) => {
    if (busy || countdown > 0) return;
    setUsername(account.username);
    setPassphrase(account.passphrase);
    signIn(account.username, account.passphrase);
  };

  let errorText: string | null = null;
  if (error) {
    if (error.code === 'wrong_credentials') errorText = tr.t('login.wrongCredentials');
    else if (error.code === 'throttled')
      errorText = countdown > 0 ? tr.t('login.throttled', { seconds: countdown }) : null;
    else errorText = errorMessage(tr, error);
  }

  const banner = status.demo ? (
    <div className="banner banner-demo" role="note">
      <Icon name="alertTriangle" />
      <span>{tr.t('demo.banner')}</span>
    </div>
  ) : undefined;

  return (
    <LockScreenLayout
      title={tr.t('login.introTitle')}
      points={[tr.t('login.introEncrypted'), tr.t('login.introOffline'), tr.t('login.introAudit')]}
      opened={unlocked}
      banner={banner}
    >
      <form className="lock-form" noValidate onSubmit={submit}>
        <div className="stack-s">
          <h1>{tr.t('login.title')}</h1>
          <p className="secondary">{tr.t('login.subtitle')}</p>
        </div>
        {notice === 'locked' && (
          <div className="alert-inline warning" role="status">
            <Icon name="lock" />
            <span>{tr.t('login.sessionLocked')}</span>
          </div>
        )}
        {lockFailure !== null && (
          <div className="alert-inline warning" role="alert" data-testid="lock-failed">
            <Icon name="alertTriangle" />
            <span>{tr.t('login.lockFailed', { reason: lockFailure })}</span>
          </div>
        )}
        {administratorAdded && (
          <div className="alert-inline warning" role="status">
            <Icon name="shield" />
            <span>{tr.t('login.recovered')}</span>
          </div>
        )}
        {notice === 'restored' && (
          <div className="alert-inline warning" role="status">
            <Icon name="refresh" />
            <span>{tr.t('login.restored')}</span>
          </div>
        )}
        {errorText !== null && (
          <div className="alert-inline" role="alert">
            <Icon name="xCircle" />
            <span>{errorText}</span>
          </div>
        )}
        <TextField
          label={tr.t('login.username')}
          value={username}
          onChange={setUsername}
          autoComplete="username"
          // The screen asks for input: its first field has the focus when it opens.
          autoFocus
        />
        <TextField
          label={tr.t('login.passphrase')}
          type="password"
          value={passphrase}
          onChange={setPassphrase}
          autoComplete="current-password"
        />
        <button
          type="submit"
          className={`btn btn-primary btn-lg lock-key${busy && !unlocked ? ' busy' : ''}`}
          disabled={!canSubmit}
        >
          <span className="lock-key-label">
            {unlocked ? tr.t('login.unlocked') : busy ? tr.t('login.unlocking') : tr.t('login.submit')}
          </span>
          <Icon name={unlocked ? 'check' : 'lock'} />
        </button>
        {status.demoAccounts.length > 0 && (
          <section className="stack-s" aria-labelledby="demo-accounts-title">
            <span id="demo-accounts-title" className="field-label">
              {tr.t('login.demoAccounts')}
            </span>
            <span className="field-hint">{tr.t('login.demoHint')}</span>
            <div className="demo-accounts">
              {status.demoAccounts.map((account) => (
                <button
                  key={account.username}
                  type="button"
                  className="demo-account"
                  aria-label={tr.t('login.signInAs', { name: account.displayName })}
                  disabled={busy || countdown > 0}
                  onClick={() => signInAsDemo(account)}
                >
                  <strong>{account.displayName}</strong>
                  <small>
                    {tr.t(`role.${account.role}`)}
                    {account.department && ` · ${tr.t(`department.${account.department}`)}`}
                  </small>
                  <small className="num">{account.username}</small>
                </button>
              ))}
            </div>
          </section>
        )}
        <div className="row">
          <button type="button" className="btn btn-sm btn-ghost" disabled={busy} onClick={() => setRestoreOpen(true)}>
            <Icon name="refresh" />
            {tr.t('restore.open')}
          </button>
          {!status.demo && (
            <button
              type="button"
              className="btn btn-sm btn-ghost"
              disabled={busy}
              onClick={() => setRecoveryOpen(true)}
            >
              <Icon name="shield" />
              {tr.t('recovery.use')}
            </button>
          )}
        </div>
      </form>
      {restoreOpen && <RestoreBackupDialog onClose={() => setRestoreOpen(false)} onRestored={onRestored} />}
      {recoveryOpen && (
        <UseRecoveryCodeDialog
          onClose={() => setRecoveryOpen(false)}
          onAdded={() => {
            setRecoveryOpen(false);
            setAdministratorAdded(true);
            // An earlier failed sign-in is no longer the news; a running
            // throttle still holds, so its countdown stays.
            setError((last) => (last !== null && last.code === 'throttled' ? last : null));
          }}
        />
      )}
    </LockScreenLayout>
  );
}
