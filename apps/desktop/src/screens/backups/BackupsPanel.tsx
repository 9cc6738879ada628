import { useState } from 'react';
import { backendApi } from '../../api/client';
import type { BackupRunSummary } from '../../api/types';
import { isLocked, useBackend } from '../../app/useBackend';
import { useCommandResource } from '../../app/useCommandResource';
import { Icon } from '../../components/Icon';
import { LoadingState } from '../../components/LoadingState';
import { useToast } from '../../components/Toast';
import { errorMessage, useTranslator, type TranslationKey } from '../../i18n';
import { ErrorLine } from '../../components/ErrorLine';

type Action = { kind: 'add' } | { kind: 'now' } | { kind: 'folder' } | { kind: 'remove'; destination: string };

function Warning({ text, folder = null }: { text: string; folder?: string | null }) {
  return (
    <div className="alert-inline warning">
      <Icon name="alertTriangle" />
      <span>
        {text}
        {folder !== null && (
          <>
            {' '}
            (<code>{folder}</code>)
          </>
        )}
      </span>
    </div>
  );
}

/** The folder an addition put into the list: the one the list before it didn't hold, else the last. */
function addedFolder(before: readonly string[], after: readonly string[]): string | null {
  return after.find((folder) => !before.includes(folder)) ?? after.at(-1) ?? null;
}

/** The backups tab: last backup, destinations, and the runs an administrator starts. */
export function BackupsPanel() {
  const tr = useTranslator();
  const toast = useToast();
  const api = useBackend();
  const status = useCommandResource('backups', () => backendApi.backupStatus());
  const [action, setAction] = useState<Action | null>(null);
  const [deletable, setDeletable] = useState<TranslationKey | null>(null);
  // The folder whose backups can be deleted, named beside the warning.
  const [deletableFolder, setDeletableFolder] = useState<string | null>(null);
  const [error, setError] = useState<string | null>(null);

  function run<T>(next: Action, send: () => Promise<T>, succeeded: (result: T) => void) {
    setAction(next);
    setError(null);
    send().then(
      (result) => {
        setAction(null);
        succeeded(result);
        status.reload();
      },
      (failure: unknown) => {
        setAction(null);
        if (!isLocked(failure)) setError(errorMessage(tr, failure));
      },
    );
  }

  const outcome = (summary: BackupRunSummary | null) => {
    if (summary === null) return;
    if (summary.failed.length === 0) toast('success', tr.t('backups.stored'));
    else setError(tr.t('backups.failed', { destinations: summary.failed.map((f) => f.destination).join(', ') }));
  };

  let rest = null;
  if (status.status === 'loading') {
    rest = <LoadingState label={tr.t('common.loading')} />;
  } else if (status.status === 'error') {
    rest = <ErrorLine text={errorMessage(tr, status.error)} />;
  } else {
    const { settings, running } = status.data;
    const busy = action !== null;
    rest = (
      <>
        <dl className="kv">
          <dt>{tr.t('backups.last')}</dt>
          <dd>
            {settings.lastBackupAt ? tr.dateTime(settings.lastBackupAt) : tr.t('backups.never')}{' '}
            {settings.due && <span className="badge badge-warning">{tr.t('backups.due')}</span>}
            {running && <span className="badge badge-accent">{tr.t('backups.running')}</span>}
          </dd>
        </dl>
        <h3>{tr.t('backups.destinations')}</h3>
        {settings.destinations.length === 0 ? (
          <p className="muted">{tr.t('backups.noDestinations')}</p>
        ) : (
          <ul className="stack-s destination-list">
            {settings.destinations.map((destination) => (
              <li key={destination} className="row">
                <code className="grow">{destination}</code>
                <button
                  type="button"
                  className="btn btn-ghost btn-sm"
                  disabled={busy}
                  onClick={() =>
                    run(
                      { kind: 'remove', destination },
                      () => api.removeBackupDestination(destination),
                      () => toast('success', tr.t('backups.removed')),
                    )
                  }
                >
                  {tr.t('backups.remove')}
                </button>
              </li>
            ))}
          </ul>
        )}
        {settings.logDamaged && <Warning text={tr.t('backups.logDamaged')} />}
        {deletable !== null && (
          // The folder is named while it is still a destination; the warning itself stays.
          <Warning
            text={tr.t(deletable)}
            folder={
              deletableFolder !== null && settings.destinations.includes(deletableFolder) ? deletableFolder : null
            }
          />
        )}
        {error !== null && <ErrorLine text={error} />}
        <div className="row">
          <button
            type="button"
            className="btn"
            disabled={busy}
            onClick={() =>
              run(
                { kind: 'add' },
                () => api.addBackupDestination(),
                (result) => {
                  if (result === null) return;
                  setDeletable(result.appendOnly ? null : 'backups.deletable');
                  setDeletableFolder(
                    result.appendOnly ? null : addedFolder(settings.destinations, result.settings.destinations),
                  );
                  toast('success', tr.t('backups.added'));
                },
              )
            }
          >
            <Icon name="plus" />
            {tr.t('backups.add')}
          </button>
          <button
            type="button"
            className="btn btn-primary"
            disabled={busy || running || settings.destinations.length === 0}
            onClick={() => run({ kind: 'now' }, () => api.backupNow(), outcome)}
          >
            {action?.kind === 'now' ? tr.t('backups.working') : tr.t('backups.now')}
          </button>
          <button
            type="button"
            className="btn"
            disabled={busy || running}
            onClick={() => run({ kind: 'folder' }, () => api.backupToFolder(), outcome)}
          >
            {action?.kind === 'folder' ? tr.t('backups.working') : tr.t('backups.toFolder')}
          </button>
        </div>
      </>
    );
  }

  return (
    <section className="card card-body stack" aria-label={tr.t('backups.title')}>
      <h2 className="card-title">
        <Icon name="download" />
        {tr.t('backups.title')}
      </h2>
      <p className="secondary">{tr.t('backups.explainer')}</p>
      {rest}
    </section>
  );
}
