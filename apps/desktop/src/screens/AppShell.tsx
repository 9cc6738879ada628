import { useSession } from '../app/session';
import { Icon } from '../components/Icon';
import { useTranslator } from '../i18n';

/** The signed-in application. Navigation and the screens build on this frame. */
export function AppShell() {
  const tr = useTranslator();
  const { session, lock } = useSession();
  return (
    <div className="app-shell">
      <div className="app-banners" />
      <header className="topbar">
        <span className="grow" />
        <span className="user-chip">
          <span>{session.user.displayName}</span>
        </span>
        <button type="button" className="btn btn-ghost btn-sm" onClick={lock}>
          <Icon name="lock" />
          {tr.t('topbar.lock')}
        </button>
      </header>
      <main className="content" />
    </div>
  );
}
