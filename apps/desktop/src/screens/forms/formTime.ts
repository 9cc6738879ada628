// The time rules of the record forms. Dates are judged against the local
// date, the day the user sees on the wall; the back end takes the later of
// that date and the UTC date, so a date the page allows is never refused.
// Times are judged against the clock plus five minutes, as the back end does.

import { localInputToIso, toLocalDate, type TranslationKey } from '../../i18n';

/** How far ahead of the clock a time may lie. */
export const FUTURE_LEEWAY_MS = 300_000;

const DATE = /^(\d{4})-(\d{2})-(\d{2})$/;

/** Today's date: the local calendar date of `now`. */
export function todayDate(now: Date): string {
  return toLocalDate(now);
}

function isDate(text: string): boolean {
  const match = DATE.exec(text);
  if (!match) return false;
  const [year, month, day] = match.slice(1).map(Number) as [number, number, number];
  const date = new Date(Date.UTC(year, month - 1, day));
  return date.getUTCMonth() === month - 1 && date.getUTCDate() === day;
}

export type FieldCheck = TranslationKey | null;

/**
 * A date field: empty (required or not), not a date, or later than today
 * (a null `now` skips that test, as for end dates).
 */
export function checkDate(text: string, required: boolean, now: Date | null = new Date()): FieldCheck {
  if (text === '') return required ? 'reason.required' : null;
  if (!isDate(text)) return required ? 'reason.required' : 'reason.invalid';
  return now !== null && text > todayDate(now) ? 'reason.inFuture' : null;
}

export interface TimeCheck {
  /** The UTC time text to send, or null when there is none. */
  iso: string | null;
  error: FieldCheck;
}

/**
 * A date-and-time field read as local time. A required one that is empty or
 * does not parse is "Required."; an optional one typed but not parsable is
 * "Invalid value."; a time more than five minutes ahead is "in the future"
 * (end fields skip that test).
 */
export function checkDateTime(
  text: string,
  options: { required: boolean; future?: boolean },
  nowMs: number = Date.now(),
): TimeCheck {
  const iso = localInputToIso(text);
  if (iso === null) {
    if (options.required) return { iso: null, error: 'reason.required' };
    return { iso: null, error: text.trim() === '' ? null : 'reason.invalid' };
  }
  if (options.future !== false && Date.parse(iso) > nowMs + FUTURE_LEEWAY_MS) return { iso, error: 'reason.inFuture' };
  return { iso, error: null };
}
