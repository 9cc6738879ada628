import type { SessionInfo, VaultStatus } from '../api/types';
import { LanguageSwitch } from '../app/LanguageSwitch';
import type { SignInNotice } from '../app/phase';
import { Icon } from '../components/Icon';
import { useTranslator } from '../i18n';

export interface SignInScreenProps {
  status: VaultStatus;
  notice: SignInNotice;
  onUnlocked: (session: SessionInfo) => void;
  onRestored: () => void;
}

/** A vault exists and nobody is signed in. The sign-in form builds on this screen. */
export function SignInScreen({ notice }: SignInScreenProps) {
  const tr = useTranslator();
  return (
    <div className="auth-screen">
      <div className="card card-body stack">
        <div className="row-between">
          <h1>{tr.t('login.title')}</h1>
          <LanguageSwitch />
        </div>
        <p className="secondary">{tr.t('login.subtitle')}</p>
        {notice === 'locked' && (
          <div className="alert-inline warning">
            <Icon name="lock" />
            {tr.t('login.sessionLocked')}
          </div>
        )}
        {notice === 'restored' && (
          <div className="alert-inline success" role="status">
            <Icon name="checkCircle" />
            {tr.t('login.restored')}
          </div>
        )}
      </div>
    </div>
  );
}
