import { useId, useState, type FormEvent, type ReactNode } from 'react';
import { backendApi, normalizeCommandError } from '../../api/client';
import type { Language, Settings, Theme } from '../../api/types';
import { useSession } from '../../app/session';
import { useSettings } from '../../app/settings';
import { useBackend } from '../../app/useBackend';
import { useCommandResource } from '../../app/useCommandResource';
import { CheckboxField, SelectField, TextField } from '../../components/fields';
import { ErrorLine } from '../../components/ErrorLine';
import { Icon } from '../../components/Icon';
import { LoadingState } from '../../components/LoadingState';
import { useToast } from '../../components/Toast';
import { errorMessage, LANGUAGES, parseDecimal, reasonMessage, THEMES, useTranslator } from '../../i18n';
import type { SettingsTab } from '../AppShell';
import { BackupsPanel } from '../backups/BackupsPanel';
import { StaffPanel } from '../staff/StaffPanel';
import { UpdatesPanel } from '../updates/UpdatesPanel';
import { TabPanel, TabStrip, type TabItem } from './TabStrip';
import { useViewFocus } from '../../components/viewFocus';

/** The settings view: a tab strip and the panel of the active tab. */
export function SettingsScreen({ tab, onTabChange }: { tab: SettingsTab; onTabChange: (tab: SettingsTab) => void }) {
  const tr = useTranslator();
  const heading = useViewFocus<HTMLHeadingElement>();
  const { session } = useSession();
  const idBase = useId();
  const { manageVault, grantClinicalAccess } = session.permissions;

  const items: TabItem<SettingsTab>[] = [
    { id: 'general', label: tr.t('settings.tabGeneral') },
    { id: 'network', label: tr.t('settings.tabNetwork') },
    { id: 'security', label: tr.t('settings.tabSecurity') },
  ];
  if (manageVault || grantClinicalAccess) items.push({ id: 'staff', label: tr.t('settings.tabStaff') });
  if (manageVault) {
    items.push({ id: 'backups', label: tr.t('settings.tabBackups') });
    items.push({ id: 'updates', label: tr.t('settings.tabUpdates') });
  }

  let panel: ReactNode = null;
  if (tab === 'general') panel = <GeneralSettingsPanel />;
  else if (tab === 'network') panel = <NetworkPanel />;
  else if (tab === 'security') panel = <SecurityPanel />;
  else if (tab === 'staff' && (manageVault || grantClinicalAccess)) panel = <StaffPanel />;
  else if (tab === 'backups' && manageVault) panel = <BackupsPanel />;
  else if (tab === 'updates' && manageVault) panel = <UpdatesPanel />;

  return (
    <div className="stack">
      <div className="page-header">
        <h1 ref={heading}>{tr.t('settings.title')}</h1>
      </div>
      <TabStrip items={items} active={tab} onChange={onTabChange} label={tr.t('settings.title')} idBase={idBase} />
      <TabPanel idBase={idBase} id={tab} key={tab}>
        {panel}
      </TabPanel>
    </div>
  );
}

/** Language, theme, auto-lock and screen-capture protection; nothing is sent before Save. */
export function GeneralSettingsPanel() {
  const tr = useTranslator();
  const toast = useToast();
  const { settings, save } = useSettings();
  const [draft, setDraft] = useState<Settings>(settings);
  const [minutes, setMinutes] = useState(String(settings.autoLockMinutes));
  const [saving, setSaving] = useState(false);
  const [minutesError, setMinutesError] = useState<string | null>(null);
  const [formError, setFormError] = useState<string | null>(null);

  const submit = (event: FormEvent<HTMLFormElement>) => {
    event.preventDefault();
    if (saving) return;
    const value = minutes.trim() === '' ? 0 : parseDecimal(minutes);
    if (value === null || !Number.isInteger(value) || value < 1 || value > 60) {
      setMinutesError(tr.t('reason.autoLock'));
      return;
    }
    setSaving(true);
    setMinutesError(null);
    setFormError(null);
    save({ ...draft, autoLockMinutes: value }).then(
      () => {
        setSaving(false);
        // Looked up when drawn: the save may just have switched the language.
        toast('success', { key: 'settings.saved' });
      },
      (failure: unknown) => {
        setSaving(false);
        const error = normalizeCommandError(failure);
        if (error.code === 'invalid' && error.field === 'autoLockMinutes') {
          setMinutesError(`${tr.t('reason.autoLock')} ${reasonMessage(tr, error.reason)}`);
        } else {
          setFormError(errorMessage(tr, failure));
        }
      },
    );
  };

  return (
    <form className="card card-body stack settings-form" noValidate onSubmit={submit}>
      {formError !== null && <ErrorLine text={formError} />}
      <div className="form-grid">
        <SelectField
          label={tr.t('settings.language')}
          value={draft.language}
          options={LANGUAGES.map((value) => ({ value, label: tr.t(`language.${value}`) }))}
          onChange={(value) => {
            const language = LANGUAGES.find((l) => l === value);
            if (language) setDraft((d) => ({ ...d, language: language as Language }));
          }}
        />
        <SelectField
          label={tr.t('settings.theme')}
          value={draft.theme}
          options={THEMES.map((value) => ({ value, label: tr.t(`theme.${value}`) }))}
          onChange={(value) => {
            const theme = THEMES.find((t) => t === value);
            if (theme) setDraft((d) => ({ ...d, theme: theme as Theme }));
          }}
        />
        <TextField
          label={tr.t('settings.autoLock')}
          type="number"
          inputMode="numeric"
          min="1"
          max="60"
          value={minutes}
          onChange={(text) => {
            setMinutes(text);
            setMinutesError(null);
          }}
          hint={tr.t('settings.autoLockHint')}
          error={minutesError}
        />
        <CheckboxField
          label={tr.t('settings.contentProtection')}
          hint={tr.t('settings.contentProtectionHint')}
          checked={draft.contentProtection}
          onChange={(contentProtection) => setDraft((d) => ({ ...d, contentProtection }))}
        />
      </div>
      <div className="row">
        <button type="submit" className="btn btn-primary" disabled={saving}>
          {saving ? tr.t('common.saving') : tr.t('common.save')}
        </button>
      </div>
    </form>
  );
}

/** The synchronisation state: mode, waiting envelopes and the transports. */
export function NetworkPanel() {
  const tr = useTranslator();
  const sync = useCommandResource('sync', () => backendApi.syncStatus());

  let body: ReactNode;
  if (sync.status === 'loading') body = <LoadingState label={tr.t('common.loading')} />;
  else if (sync.status === 'error') body = <ErrorLine text={errorMessage(tr, sync.error)} />;
  else {
    const { mode, pendingOutbound, transports } = sync.data;
    body = (
      <>
        <dl className="kv">
          <dt>{tr.t('settings.networkMode')}</dt>
          <dd>
            <span className="badge badge-accent">{tr.t(`syncMode.${mode}`)}</span>
          </dd>
        </dl>
        <p className="muted">{tr.tp('network.pending', pendingOutbound)}</p>
        <ul className="transport-list">
          {transports.map(({ kind, state }) => {
            const connected = state.type === 'connected';
            return (
              <li key={kind} className="transport">
                <Icon name={connected ? 'network' : 'wifiOff'} />
                <div className="stack-s grow">
                  <strong>{tr.t(`transport.${kind}`)}</strong>
                  <span className="secondary">{tr.t(`transportInfo.${kind}`)}</span>
                </div>
                <span className={connected ? 'badge badge-success' : 'badge'}>
                  {tr.t(`transportState.${state.type}`)}
                  {state.type === 'connected' && ` · ${tr.tp('network.peers', state.peers)}`}
                </span>
              </li>
            );
          })}
        </ul>
      </>
    );
  }

  return (
    <section className="card card-body stack" aria-label={tr.t('settings.networkTitle')}>
      <h2 className="card-title">
        <Icon name="network" />
        {tr.t('settings.networkTitle')}
      </h2>
      <p className="secondary">{tr.t('settings.networkExplainer')}</p>
      {body}
    </section>
  );
}

/** The member's own account, the passphrase change and the program's facts. */
export function SecurityPanel() {
  const tr = useTranslator();
  const { session } = useSession();
  const { user } = session;
  const info = useCommandResource('appInfo', () => backendApi.appInfo());

  const account = [user.displayName, tr.t(`role.${user.role}`)];
  if (user.department) account.push(tr.t(`department.${user.department}`));

  return (
    <div className="settings-grid">
      <section className="card card-body stack-s" aria-label={tr.t('settings.account')}>
        <h2 className="card-title">
          <Icon name="user" />
          {tr.t('settings.account')}
        </h2>
        <dl className="kv">
          <dt>{tr.t('login.username')}</dt>
          <dd className="num">{user.username}</dd>
          <dt>{tr.t('settings.account')}</dt>
          <dd>{account.join(' · ')}</dd>
        </dl>
        <h3>{tr.t('settings.fingerprint')}</h3>
        <code className="fingerprint-block">{user.keyFingerprint}</code>
        {user.role !== 'admin' && <p className="field-hint">{tr.t('settings.fingerprintHint')}</p>}
      </section>
      <ChangePassphraseForm />
      <section className="card card-body stack-s" aria-label={tr.t('settings.about')}>
        <h2 className="card-title">
          <Icon name="info" />
          {tr.t('settings.about')}
        </h2>
        {info.status === 'loading' && <LoadingState label={tr.t('common.loading')} />}
        {info.status === 'ready' && (
          <dl className="kv">
            <dt>Halvorium</dt>
            <dd className="num">{tr.t('app.version', { version: info.data.version })}</dd>
            <dt>{tr.t('settings.storage')}</dt>
            <dd>{`SQLCipher ${info.data.sqlcipherVersion}`}</dd>
            <dt>{tr.t('settings.cryptoProvider')}</dt>
            <dd>{info.data.cryptoProvider}</dd>
          </dl>
        )}
      </section>
    </div>
  );
}

type PassphraseError = { target: 'current' | 'next' | null; message: string };

export function ChangePassphraseForm() {
  const tr = useTranslator();
  const toast = useToast();
  const api = useBackend();
  const [current, setCurrent] = useState('');
  const [next, setNext] = useState('');
  const [repeat, setRepeat] = useState('');
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<PassphraseError | null>(null);

  const submit = (event: FormEvent<HTMLFormElement>) => {
    event.preventDefault();
    if (busy || current === '' || next === '' || repeat === '') return;
    if (next !== repeat) {
      setError({ target: 'next', message: tr.t('staff.mismatch') });
      return;
    }
    setBusy(true);
    setError(null);
    api.changePassphrase(current, next).then(
      () => {
        setBusy(false);
        setCurrent('');
        setNext('');
        setRepeat('');
        toast('success', tr.t('settings.passphraseChanged'));
      },
      (failure: unknown) => {
        setBusy(false);
        setCurrent('');
        const failed = normalizeCommandError(failure);
        // A locked answer has ended the session view already.
        if (failed.code === 'locked') return;
        if (failed.code === 'wrong_credentials')
          setError({ target: 'current', message: tr.t('settings.wrongCurrent') });
        else if (failed.code === 'invalid' && failed.field === 'passphrase')
          setError({ target: 'next', message: reasonMessage(tr, failed.reason) });
        else setError({ target: null, message: errorMessage(tr, failure) });
      },
    );
  };

  const errorFor = (target: PassphraseError['target']) => (error && error.target === target ? error.message : null);
  // Editing a field takes the error under it away.
  const edit = (set: (value: string) => void, target: PassphraseError['target']) => (value: string) => {
    set(value);
    setError((last) => (last !== null && last.target === target ? null : last));
  };

  return (
    <section className="card card-body stack-s" aria-label={tr.t('settings.changePassphrase')}>
      <h2 className="card-title">
        <Icon name="key" />
        {tr.t('settings.changePassphrase')}
      </h2>
      <form className="stack-s" noValidate onSubmit={submit}>
        <TextField
          label={tr.t('settings.currentPassphrase')}
          type="password"
          value={current}
          onChange={edit(setCurrent, 'current')}
          error={errorFor('current')}
        />
        <TextField
          label={tr.t('settings.newPassphrase')}
          type="password"
          value={next}
          onChange={edit(setNext, 'next')}
          hint={tr.t('staff.passphraseHint')}
          error={errorFor('next')}
        />
        <TextField label={tr.t('settings.repeatPassphrase')} type="password" value={repeat} onChange={setRepeat} />
        {errorFor(null) !== null && <ErrorLine text={errorFor(null)!} />}
        <div className="row">
          <button
            type="submit"
            className="btn btn-primary"
            disabled={busy || current === '' || next === '' || repeat === ''}
          >
            {tr.t('settings.changePassphrase')}
          </button>
        </div>
      </form>
    </section>
  );
}
