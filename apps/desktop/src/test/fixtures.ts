import type { SessionInfo, Settings, VaultStatus } from '../api/types';

export const SESSION: SessionInfo = {
  user: {
    id: '0190f1e2-0000-7000-8000-000000000001',
    username: 'olena',
    displayName: 'Olena Kovalenko',
    role: 'doctor',
    department: 'emergency',
    keyFingerprint: 'ab12:cd34:ef56:7890',
  },
  demo: false,
  permissions: {
    readClinical: true,
    writableKinds: ['condition', 'note'],
    export: true,
    viewAudit: false,
    manageVault: false,
    grantClinicalAccess: true,
  },
  alerts: [],
  pendingGrants: 0,
};

export const VAULT: VaultStatus = { exists: true, demo: false, demoAccounts: [] };
export const NO_VAULT: VaultStatus = { exists: false, demo: false, demoAccounts: [] };

export const EN_DARK: Settings = {
  language: 'en',
  theme: 'dark',
  autoLockMinutes: 5,
  contentProtection: true,
};
