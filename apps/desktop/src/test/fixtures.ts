import type { SessionInfo, Settings, VaultStatus } from '../api/types';
// The same answers serve the unit tests and the browser checks (e2e/run.mjs).
import fixtures from './fixtures.json';

export const SESSION = fixtures.session as SessionInfo;
export const VAULT = fixtures.vault as VaultStatus;
export const NO_VAULT = fixtures.noVault as VaultStatus;
export const EN_DARK = fixtures.enDark as Settings;
