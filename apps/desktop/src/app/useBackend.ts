import { useEffect, useMemo, useRef } from 'react';
import { backendApi, normalizeCommandError, type BackendApi } from '../api/client';
import { useOptionalSession, type SessionContextValue } from './session';
import { useLatest } from './useLatest';

/** True when a failure is the back end's `locked` answer: its session is gone. */
export function isLocked(failure: unknown): boolean {
  return normalizeCommandError(failure).code === 'locked';
}

/**
 * True when an answer may have raised an integrity alert in the session: every `integrity`
 * failure (a damaged vault file among them), and a verification that found the file damaged.
 */
export function mayRaiseAlert(failure: unknown): boolean {
  return normalizeCommandError(failure).code === 'integrity';
}

function foundDamage(value: unknown): boolean {
  return typeof value === 'object' && value !== null && (value as { fileDamaged?: unknown }).fileDamaged === true;
}

/**
 * The session rules of a failure, in this one place: a `locked` answer ends the session view (back
 * to the sign-in screen with its notice); an answer that may have raised an alert has the session's
 * alerts read again, so the banner shows it at once whatever command met it. `session` gives the
 * session context, or null when nothing is to be done any more.
 */
export function answerLocked(failure: unknown, session: SessionContextValue | null | undefined): void {
  if (!session) return;
  if (isLocked(failure)) session.sessionLost();
  else if (mayRaiseAlert(failure)) session.refreshAlerts?.();
}

/**
 * backendApi with the session rules applied to every command: a call that fails with `locked`
 * ends the session view first, then rejects with the failure unchanged, so the caller handles
 * every other code as before; an `integrity` failure, or an answer that found the vault file
 * damaged, has the session's alerts read again. `session` is asked at the moment the answer
 * arrives.
 */
export function sessionAwareApi(session: () => SessionContextValue | null): BackendApi {
  const client: Record<string, unknown> = {};
  for (const name of Object.keys(backendApi) as Array<keyof BackendApi>) {
    client[name] = (...params: unknown[]) =>
      (backendApi[name] as (...p: unknown[]) => Promise<unknown>)(...params).then(
        (value: unknown) => {
          if (foundDamage(value)) session()?.refreshAlerts?.();
          return value;
        },
        (failure: unknown) => {
          answerLocked(failure, session());
          throw failure;
        },
      );
  }
  return client as BackendApi;
}

/**
 * The command client of a component: the methods of backendApi, every one answering `locked` by
 * ending the session view (when the component is inside one and still shown). Data read through
 * useCommandResource applies the same rule itself and takes backendApi's methods directly.
 */
export function useBackend(): BackendApi {
  const session = useOptionalSession();
  const sessionRef = useLatest(session);
  const mounted = useRef(true);
  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
    };
  }, []);
  // The getter is asked only when a failure arrives, never while rendering.
  // eslint-disable-next-line react-hooks/refs -- the refs are read when a command fails, not here
  return useMemo(() => sessionAwareApi(() => (mounted.current ? sessionRef.current : null)), [sessionRef]);
}
