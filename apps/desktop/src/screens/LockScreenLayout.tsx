import { useMemo, type ReactNode } from 'react';
import { backendApi } from '../api/client';
import { LanguageSwitch } from '../app/LanguageSwitch';
import { useCommandResource } from '../app/useCommandResource';
import { useNow } from '../app/useNow';
import { AppLogo } from '../components/AppLogo';
import { useTranslator } from '../i18n';

export interface LockScreenLayoutProps {
  title?: string;
  points: readonly string[];
  opened?: boolean;
  banner?: ReactNode;
  children?: ReactNode;
}

/**
 * The full-window frame of the sign-in and setup screens: a clock field and a panel. The whole frame,
 * its banner included, is the page's main landmark.
 */
export function LockScreenLayout({ title, points, opened = false, banner, children }: LockScreenLayoutProps) {
  const tr = useTranslator();
  const now = useNow();
  const info = useCommandResource('appInfo', backendApi.appInfo);
  const formats = useMemo(
    () => ({
      weekday: new Intl.DateTimeFormat(tr.locale, { weekday: 'long' }),
      date: new Intl.DateTimeFormat(tr.locale, { day: 'numeric', month: 'long', year: 'numeric' }),
      time: new Intl.DateTimeFormat(tr.locale, { hour: '2-digit', minute: '2-digit', hourCycle: 'h23' }),
    }),
    [tr.locale],
  );
  const app = info.status === 'ready' ? info.data : null;

  return (
    <main className="lock-screen">
      {banner}
      <div className="lock-body">
        <div className="lock-field">
          <div className="lock-corner lock-tl">
            {formats.weekday.format(now)}
            <br />
            {formats.date.format(now)}
          </div>
          <div className="lock-corner lock-tr">{tr.t('app.tagline')}</div>
          <div className="lock-clock num">
            <time dateTime={now.toISOString()}>{formats.time.format(now)}</time>
          </div>
          <div className="lock-corner lock-bl">
            {title !== undefined && <div className="lock-points-title">{title}</div>}
            <ul className="lock-points">
              {points.map((point) => (
                <li key={point}>{point}</li>
              ))}
            </ul>
          </div>
          <div className="lock-corner lock-br num">{app && `Halvorium ${app.version}`}</div>
        </div>
        <div className="lock-panel">
          <div className="lock-head">
            <AppLogo size={96} open={opened} className="lock-logo" />
            <LanguageSwitch />
          </div>
          <div className="lock-content">{children}</div>
          {app && <p className="muted lock-footer">{`SQLCipher ${app.sqlcipherVersion} · ${app.cryptoProvider}`}</p>}
        </div>
      </div>
    </main>
  );
}
