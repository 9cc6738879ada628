// The canned answers of the browser checks (chartAnswers.mjs), as the unit tests import them.
export const CATALOG: unknown;
export function chartAnswers(session: unknown, now?: number): Record<string, unknown>;
