import { LoadingState } from '../components/LoadingState';
import { Icon } from '../components/Icon';
import { useTranslator } from '../i18n';

export function StartingScreen({ updating = false }: { updating?: boolean }) {
  const tr = useTranslator();
  return (
    <main className="centered">
      <LoadingState label={updating ? tr.t('app.updating') : tr.t('app.starting')} />
    </main>
  );
}

export function FatalScreen({ code, onRetry }: { code: string; onRetry: () => void }) {
  const tr = useTranslator();
  let title: string;
  let body: string;
  if (code === 'already_open') {
    title = tr.t('app.alreadyOpenTitle');
    body = tr.t('app.alreadyOpenBody');
  } else if (code === 'restore_interrupted') {
    title = tr.t('app.restoreInterruptedTitle');
    body = tr.t('app.restoreInterruptedBody');
  } else {
    title = tr.t('app.fatalTitle');
    body = tr.t('app.fatalBody', { code });
  }
  return (
    <main className="auth-screen">
      <div className="card card-body stack fatal-card" role="alert">
        <h1>
          <Icon name={code === 'already_open' ? 'lock' : 'alertOctagon'} /> {title}
        </h1>
        <p>{body}</p>
        <div className="row">
          <button type="button" className="btn btn-primary" onClick={onRetry}>
            <Icon name="refresh" />
            {tr.t('common.retry')}
          </button>
        </div>
      </div>
    </main>
  );
}
