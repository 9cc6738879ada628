import { useLayoutEffect, useRef } from 'react';

/**
 * A ref to the value of the latest committed render, for the callbacks that
 * run later (answers, timers, key handlers) and must not restart an effect
 * when the value changes. It is written once the render commits, never during
 * it: a render React throws away must not leave its value behind.
 */
export function useLatest<T>(value: T): { readonly current: T } {
  const ref = useRef(value);
  useLayoutEffect(() => {
    ref.current = value;
  });
  return ref;
}
