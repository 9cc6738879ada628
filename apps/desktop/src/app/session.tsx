import { createContext, useContext, type ReactNode } from 'react';
import type { SessionInfo } from '../api/types';

export interface SessionContextValue {
  session: SessionInfo;
  /** Locks the vault, then starts the page afresh. */
  lock: () => void;
  /** Ends the session view after a command answered `locked`. */
  sessionLost: () => void;
  /** Replaces the session information of the open session. */
  update: (session: SessionInfo) => void;
  /** Reads the session's alerts again (after an answer that may have raised one). */
  refreshAlerts?: () => void;
}

const SessionContext = createContext<SessionContextValue | null>(null);

export function SessionProvider({ value, children }: { value: SessionContextValue; children?: ReactNode }) {
  return <SessionContext.Provider value={value}>{children}</SessionContext.Provider>;
}

export function useSession(): SessionContextValue {
  const value = useContext(SessionContext);
  if (value === null) throw new Error('useSession() needs a SessionProvider');
  return value;
}

export function useOptionalSession(): SessionContextValue | null {
  return useContext(SessionContext);
}
