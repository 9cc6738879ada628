import type { SessionInfo, VaultStatus } from '../api/types';

/** Which screen the root shows. */
export type AppPhase =
  | { name: 'starting'; updating?: boolean }
  | { name: 'fatal'; code: string }
  | { name: 'setup' }
  | { name: 'login'; status: VaultStatus }
  | { name: 'app'; session: SessionInfo };

/** Why the sign-in screen is shown again. */
export type SignInNotice = null | 'locked' | 'restored';

/** While an update is being installed the start is tried again this often. */
export const START_RETRY_MS = 3000;
