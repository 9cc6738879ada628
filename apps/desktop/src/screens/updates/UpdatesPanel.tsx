import { useState, type FormEvent } from 'react';
import { backendApi } from '../../api/client';
import type { AvailableUpdate, UpdateChannel, UpdateStatus } from '../../api/types';
import { isLocked, useBackend } from '../../app/useBackend';
import { useCommandResource } from '../../app/useCommandResource';
import { ConfirmDialog } from '../../components/ConfirmDialog';
import { ErrorLine } from '../../components/ErrorLine';
import { CheckboxField, SelectField } from '../../components/fields';
import { Icon } from '../../components/Icon';
import { LoadingState } from '../../components/LoadingState';
import { useToast } from '../../components/Toast';
import { errorMessage, useTranslator, type Translator } from '../../i18n';

export const UPDATE_CHANNELS: readonly UpdateChannel[] = ['stable', 'beta', 'alpha'];

/** The message of an error code the back end keeps in the update status. */
const codeMessage = (tr: Translator, code: string) => errorMessage(tr, { code });

/** The updates tab: installed version, channel and daily check, check now and install. */
export function UpdatesPanel() {
  const tr = useTranslator();
  const api = useBackend();
  const status = useCommandResource('updates', () => backendApi.updateStatus());
  const [checking, setChecking] = useState(false);
  const [checkError, setCheckError] = useState<string | null>(null);
  const [chosen, setChosen] = useState<AvailableUpdate | null>(null);

  const checkNow = () => {
    setChecking(true);
    setCheckError(null);
    api.checkForUpdate().then(
      () => {
        setChecking(false);
        status.reload();
      },
      (failure: unknown) => {
        setChecking(false);
        if (!isLocked(failure)) setCheckError(errorMessage(tr, failure));
      },
    );
  };

  let rest = null;
  if (status.status === 'loading') {
    rest = <LoadingState label={tr.t('common.loading')} />;
  } else if (status.status === 'error') {
    rest = <ErrorLine text={errorMessage(tr, status.error)} />;
  } else {
    const s = status.data;
    rest = (
      <>
        <dl className="kv">
          <dt>{tr.t('updates.version')}</dt>
          <dd>{s.version}</dd>
          <dt>{tr.t('updates.lastChecked')}</dt>
          <dd>{s.lastCheckedAt ? tr.dateTime(s.lastCheckedAt) : tr.t('updates.never')}</dd>
        </dl>
        <UpdateSettingsForm
          key={`${s.channel}:${String(s.autoCheck)}`}
          channel={s.channel}
          autoCheck={s.autoCheck}
          onSaved={status.reload}
        />
        {s.installError && (
          <ErrorLine text={tr.t('updates.installFailed', { reason: codeMessage(tr, s.installError) })} />
        )}
        {s.lastError && (
          <div className="alert-inline warning">
            <Icon name="alertTriangle" />
            <span>{tr.t('updates.lastFailed', { reason: codeMessage(tr, s.lastError) })}</span>
          </div>
        )}
        <AvailableUpdateCard status={s} onInstall={setChosen} />
        {checkError !== null && <ErrorLine text={checkError} />}
        <div className="row">
          <button type="button" className="btn" disabled={checking} onClick={checkNow}>
            <Icon name="refresh" />
            {checking ? tr.t('updates.checking') : tr.t('updates.checkNow')}
          </button>
        </div>
        {chosen && <InstallUpdateDialog release={chosen} current={s.version} onClose={() => setChosen(null)} />}
      </>
    );
  }

  return (
    <section className="card card-body stack" aria-label={tr.t('updates.title')}>
      <h2 className="card-title">
        <Icon name="download" />
        {tr.t('updates.title')}
      </h2>
      <p className="secondary">{tr.t('updates.explainer')}</p>
      {rest}
    </section>
  );
}

function UpdateSettingsForm({
  channel: loadedChannel,
  autoCheck: loadedAutoCheck,
  onSaved,
}: {
  channel: UpdateChannel;
  autoCheck: boolean;
  onSaved: () => void;
}) {
  const tr = useTranslator();
  const toast = useToast();
  const api = useBackend();
  const [channel, setChannel] = useState(loadedChannel);
  const [autoCheck, setAutoCheck] = useState(loadedAutoCheck);
  const [saving, setSaving] = useState(false);
  const [error, setError] = useState<string | null>(null);
  const unchanged = channel === loadedChannel && autoCheck === loadedAutoCheck;

  const submit = (event: FormEvent<HTMLFormElement>) => {
    event.preventDefault();
    if (saving || unchanged) return;
    setSaving(true);
    setError(null);
    api.setUpdateSettings({ channel, autoCheck }).then(
      () => {
        setSaving(false);
        toast('success', tr.t('updates.saved'));
        onSaved();
      },
      (failure: unknown) => {
        setSaving(false);
        if (!isLocked(failure)) setError(errorMessage(tr, failure));
      },
    );
  };

  return (
    <form className="stack-s" noValidate onSubmit={submit}>
      <SelectField
        label={tr.t('updates.channel')}
        hint={tr.t('updates.channelHint')}
        value={channel}
        options={UPDATE_CHANNELS.map((value) => ({ value, label: tr.t(`channel.${value}`) }))}
        onChange={(value) => {
          const next = UPDATE_CHANNELS.find((c) => c === value);
          if (next) setChannel(next);
        }}
      />
      <CheckboxField
        label={tr.t('updates.autoCheck')}
        hint={tr.t('updates.autoCheckHint')}
        checked={autoCheck}
        onChange={setAutoCheck}
      />
      {error !== null && <ErrorLine text={error} />}
      <div className="row">
        <button type="submit" className="btn" disabled={saving || unchanged}>
          {saving ? tr.t('common.saving') : tr.t('common.save')}
        </button>
      </div>
    </form>
  );
}

function AvailableUpdateCard({
  status,
  onInstall,
}: {
  status: UpdateStatus;
  onInstall: (release: AvailableUpdate) => void;
}) {
  const tr = useTranslator();
  const release = status.available;
  if (release) {
    return (
      <div className="stack-s update-card">
        <h3>{tr.t('updates.available', { version: release.version })}</h3>
        {release.date && <p className="muted">{tr.t('updates.published', { date: tr.dateTime(release.date) })}</p>}
        {release.notes && (
          <>
            <p className="muted">{tr.t('updates.notesSource')}</p>
            {/* Notes come from the download site: shown as text only. */}
            <p className="release-notes">{release.notes}</p>
          </>
        )}
        <div className="row">
          <button type="button" className="btn btn-primary" onClick={() => onInstall(release)}>
            <Icon name="download" />
            {tr.t('updates.install')}
          </button>
        </div>
      </div>
    );
  }
  if (status.lastCheckedAt && !status.lastError) return <p className="muted">{tr.t('updates.upToDate')}</p>;
  return null;
}

function InstallUpdateDialog({
  release,
  current,
  onClose,
}: {
  release: AvailableUpdate;
  current: string;
  onClose: () => void;
}) {
  const tr = useTranslator();
  const api = useBackend();
  const [busy, setBusy] = useState(false);
  const [error, setError] = useState<string | null>(null);

  const submit = () => {
    setBusy(true);
    setError(null);
    // On success the back end signs out and reloads the page: the dialog stays busy until then.
    api.installUpdate(release.version).then(
      () => undefined,
      (failure: unknown) => {
        setBusy(false);
        if (!isLocked(failure)) setError(errorMessage(tr, failure));
      },
    );
  };

  return (
    <ConfirmDialog
      title={tr.t('updates.installTitle', { version: release.version })}
      confirmLabel={tr.t('updates.installConfirm')}
      confirmIcon="download"
      busy={busy}
      error={error}
      onConfirm={submit}
      onClose={onClose}
    >
      <p>{tr.t('updates.installBody', { current, version: release.version })}</p>
      <p className="secondary">{tr.t('updates.installEffects')}</p>
      {busy && <LoadingState label={tr.t('updates.installing')} />}
    </ConfirmDialog>
  );
}
