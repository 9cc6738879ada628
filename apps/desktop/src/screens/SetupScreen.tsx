import { useState } from 'react';
import { backendApi, normalizeCommandError } from '../api/client';
import type { CommandError } from '../api/types';
import { Icon } from '../components/Icon';
import { LoadingState } from '../components/LoadingState';
import { errorMessage, useTranslator } from '../i18n';
import { CreateVaultWizard } from './CreateVaultWizard';
import { LockScreenLayout } from './LockScreenLayout';
import { RestoreBackupDialog } from './RestoreBackupDialog';
import { ErrorLine } from '../components/ErrorLine';

export interface SetupScreenProps {
  onCreated: () => void;
  onRestored: () => void;
}

/** First run: no vault exists yet. Create one, create the demo vault, or restore a backup. */
export function SetupScreen({ onCreated, onRestored }: SetupScreenProps) {
  const tr = useTranslator();
  const [demoBusy, setDemoBusy] = useState(false);
  const [restoreOpen, setRestoreOpen] = useState(false);
  const [wizardOpen, setWizardOpen] = useState(false);
  const [error, setError] = useState<CommandError | null>(null);

  const createDemo = () => {
    setDemoBusy(true);
    setError(null);
    backendApi.createDemoVault().then(onCreated, (failure: unknown) => {
      const normalized = normalizeCommandError(failure);
      // A vault is there already: the start sequence will show the sign-in screen.
      if (normalized.code === 'vault_exists') {
        onCreated();
        return;
      }
      setDemoBusy(false);
      setError(normalized);
    });
  };

  return (
    <LockScreenLayout points={[tr.t('setup.pointEncrypted'), tr.t('setup.pointOffline'), tr.t('setup.pointAudit')]}>
      {wizardOpen ? (
        <CreateVaultWizard onCancel={() => setWizardOpen(false)} onCreated={onCreated} />
      ) : (
        <div className="auth-form">
          <div className="stack-s">
            <h1>{tr.t('setup.title')}</h1>
            <p className="secondary">{tr.t('setup.intro')}</p>
          </div>
          {error !== null && <ErrorLine text={`${tr.t('setup.failed')} ${errorMessage(tr, error)}`} />}
          <button
            type="button"
            className="btn btn-primary btn-lg"
            disabled={demoBusy}
            onClick={() => setWizardOpen(true)}
          >
            <Icon name="shield" />
            {tr.t('setup.createReal')}
          </button>
          <button type="button" className="btn btn-lg" disabled={demoBusy} onClick={createDemo}>
            <Icon name="key" />
            {tr.t('setup.create')}
          </button>
          {demoBusy && <LoadingState label={tr.t('setup.creating')} />}
          <button type="button" className="btn btn-ghost" disabled={demoBusy} onClick={() => setRestoreOpen(true)}>
            <Icon name="refresh" />
            {tr.t('restore.open')}
          </button>
        </div>
      )}
      {restoreOpen && <RestoreBackupDialog onClose={() => setRestoreOpen(false)} onRestored={onRestored} />}
    </LockScreenLayout>
  );
}
