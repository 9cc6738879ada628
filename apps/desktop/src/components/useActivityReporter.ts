import { useEffect } from 'react';
import { backendApi } from '../api/client';

/** At most one `touch` per this many milliseconds. */
export const ACTIVITY_REPORT_INTERVAL_MS = 30000;

const ACTIVITY_EVENTS = ['pointerdown', 'pointermove', 'keydown', 'wheel', 'touchstart'] as const;

/**
 * While enabled, tells the back end that the user is active (its idle lock
 * relies on it). Listeners are passive and in the capture phase, so nothing
 * on the page is delayed or suppressed.
 */
export function useActivityReporter(enabled: boolean): void {
  useEffect(() => {
    if (!enabled) return;
    let lastReport = Number.NEGATIVE_INFINITY;
    const onActivity = () => {
      const now = Date.now();
      if (now - lastReport < ACTIVITY_REPORT_INTERVAL_MS) return;
      lastReport = now;
      backendApi.touch().catch(() => {});
    };
    const options: AddEventListenerOptions = { capture: true, passive: true };
    for (const type of ACTIVITY_EVENTS) window.addEventListener(type, onActivity, options);
    return () => {
      for (const type of ACTIVITY_EVENTS) window.removeEventListener(type, onActivity, options);
    };
  }, [enabled]);
}
