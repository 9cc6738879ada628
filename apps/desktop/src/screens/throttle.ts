/** Whole seconds to wait after a `throttled` answer: at least 1, 30 when the back end names none. */
export function throttleSeconds(retryAfterSecs: number | null | undefined): number {
  const seconds = typeof retryAfterSecs === 'number' && Number.isFinite(retryAfterSecs) ? retryAfterSecs : 30;
  return Math.max(1, Math.ceil(seconds));
}
