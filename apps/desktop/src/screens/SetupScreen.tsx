import { useTranslator } from '../i18n';

export interface SetupScreenProps {
  onCreated: () => void;
  onRestored: () => void;
}

/** First run: no vault exists yet. The vault-creation flow builds on this screen. */
export function SetupScreen(_props: SetupScreenProps) {
  const tr = useTranslator();
  return (
    <div className="auth-screen">
      <div className="card card-body stack">
        <h1>{tr.t('setup.title')}</h1>
        <p className="secondary">{tr.t('setup.intro')}</p>
      </div>
    </div>
  );
}
