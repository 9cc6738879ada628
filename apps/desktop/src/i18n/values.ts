// Small helpers shared by number and date-time inputs, the chart and the text checks.

const DECIMAL = /^-?\d+(?:\.\d+)?$/;
const LOCAL_INPUT = /^(\d{4})-(\d{2})-(\d{2})T(\d{2}):(\d{2})$/;
// A timestamp: calendar date, optional time (minutes, seconds, fraction), optional zone.
const TIMESTAMP = /^\d{4}-\d{2}-\d{2}(?:[T ]\d{2}:\d{2}(?::\d{2}(?:\.\d+)?)?(?:Z|[+-]\d{2}:?\d{2})?)?$/i;

function pad2(value: number): string {
  return String(value).padStart(2, '0');
}

function daysInMonth(year: number, month: number): number {
  return new Date(Date.UTC(year, month, 0)).getUTCDate();
}

/** True when year, month (1-12) and day name a real calendar day. */
export function isCalendarDay(year: number, month: number, day: number): boolean {
  return month >= 1 && month <= 12 && day >= 1 && day <= daysInMonth(year, month);
}

/**
 * A decimal typed by the user: a comma may stand for the point. Accepts an
 * optional minus, digits and an optional fraction; anything else gives null.
 */
export function parseDecimal(text: string): number | null {
  const normalised = text.trim().replace(',', '.');
  if (!DECIMAL.test(normalised)) return null;
  const value = Number(normalised);
  return Number.isFinite(value) ? value : null;
}

/** The local calendar date as "2026-03-07". */
export function toLocalDate(date: Date): string {
  return `${String(date.getFullYear()).padStart(4, '0')}-${pad2(date.getMonth() + 1)}-${pad2(date.getDate())}`;
}

/** The local date and time as the value of a date-time input: "2026-03-07T09:05". */
export function toLocalDateTimeInput(date: Date): string {
  return `${toLocalDate(date)}T${pad2(date.getHours())}:${pad2(date.getMinutes())}`;
}

/** A date-time input value read as local time, as a UTC timestamp text; else null. */
export function localInputToIso(text: string): string | null {
  const match = LOCAL_INPUT.exec(text);
  if (!match) return null;
  const [year, month, day, hours, minutes] = match.slice(1).map(Number) as [number, number, number, number, number];
  if (!isCalendarDay(year, month, day) || hours > 23 || minutes > 59) return null;
  const date = new Date(year, month - 1, day, hours, minutes, 0, 0);
  if (year < 100) date.setFullYear(year);
  return Number.isNaN(date.getTime()) ? null : date.toISOString();
}

/** A timestamp text back to the local input form; an unparsable text gives "". */
export function isoToLocalInput(text: string): string {
  const millis = parseTimestamp(text);
  return Number.isNaN(millis) ? '' : toLocalDateTimeInput(new Date(millis));
}

/** Milliseconds since the epoch of a timestamp text, or NaN. */
export function parseTimestamp(text: string): number {
  if (typeof text !== 'string' || !TIMESTAMP.test(text.trim())) return Number.NaN;
  const trimmed = text.trim();
  const [year, month, day] = trimmed.slice(0, 10).split('-').map(Number) as [number, number, number];
  if (!isCalendarDay(year, month, day)) return Number.NaN;
  return Date.parse(trimmed.replace(' ', 'T').toUpperCase());
}

function localDayNumber(date: Date): number {
  return Date.UTC(date.getFullYear(), date.getMonth(), date.getDate()) / 86_400_000;
}

/**
 * The day of a stay that began at `start`, counting by local calendar days
 * (the start day is day 1); null for an unparsable or future start.
 */
export function inclusiveDayCount(start: string, now: Date): number | null {
  const millis = parseTimestamp(start);
  if (Number.isNaN(millis) || Number.isNaN(now.getTime())) return null;
  const days = localDayNumber(now) - localDayNumber(new Date(millis)) + 1;
  return days < 1 ? null : days;
}

/** The number of Unicode code points of a text. */
export function codePointLength(text: string): number {
  return Array.from(text).length;
}
