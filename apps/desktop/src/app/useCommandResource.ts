import { useCallback, useEffect, useState } from 'react';
import { normalizeCommandError } from '../api/client';
import type { CommandError } from '../api/types';
import { useOptionalSession } from './session';
import { answerLocked } from './useBackend';
import { useLatest } from './useLatest';

export type ResourceState<T> =
  | { status: 'loading'; reload: () => void }
  | { status: 'ready'; data: T; reload: () => void }
  | { status: 'error'; error: CommandError; reload: () => void };

type Settled<T> =
  { identity: string; status: 'ready'; data: T } | { identity: string; status: 'error'; error: CommandError };

/**
 * Loads what a screen only reads. The call runs once per identity (the key
 * and a reload count); a null key loads nothing. An answer that arrives
 * after the identity changed, or after the component went away, is dropped.
 */
export function useCommandResource<T>(key: string | null, fetch: () => Promise<T>): ResourceState<T> {
  const [reloads, setReloads] = useState(0);
  const [settled, setSettled] = useState<Settled<T> | null>(null);
  const fetchRef = useLatest(fetch);
  const sessionRef = useLatest(useOptionalSession());

  const identity = key === null ? null : `${key}#${reloads}`;

  useEffect(() => {
    if (identity === null) return;
    // A result kept from an earlier run of the same identity (key A, then B,
    // then A again) must not stand in for this run's answer.
    setSettled((previous) => (previous === null ? previous : null));
    let current = true;
    let call: Promise<T>;
    try {
      call = fetchRef.current();
    } catch (thrown) {
      call = Promise.reject(thrown);
    }
    call.then(
      (data) => {
        if (current) setSettled({ identity, status: 'ready', data });
      },
      (failure: unknown) => {
        if (!current) return;
        answerLocked(failure, sessionRef.current);
        const error = normalizeCommandError(failure);
        setSettled({ identity, status: 'error', error });
      },
    );
    return () => {
      current = false;
    };
  }, [identity, fetchRef, sessionRef]);

  const reload = useCallback(() => setReloads((n) => n + 1), []);

  if (identity === null || settled === null || settled.identity !== identity) {
    return { status: 'loading', reload };
  }
  return settled.status === 'ready'
    ? { status: 'ready', data: settled.data, reload }
    : { status: 'error', error: settled.error, reload };
}
