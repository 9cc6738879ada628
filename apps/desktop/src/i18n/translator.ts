import { dictionaries, plurals, type PluralKey, type TranslationKey } from './dictionaries';
import type { PluralEntry } from './dictionaries/types';
import { interpolate, type TextParams } from './interpolate';
import { LOCALES, type Language } from './languages';
import { formatMeasurement, unitLabel } from './units';
import { isCalendarDay, parseTimestamp } from './values';

/** Everything a screen needs to show texts, dates and numbers in one language. */
export interface Translator {
  readonly lang: Language;
  readonly locale: string;
  /** The text of a key with its placeholders filled; a missing key gives "" (in tests it throws). */
  t(key: TranslationKey, params?: TextParams): string;
  /** The plural text of a key for a count; `{count}` is the formatted count. */
  tp(key: PluralKey, count: number, params?: TextParams): string;
  /** A calendar date ("2026-03-01", shown as that day everywhere) or a timestamp, as a date. */
  date(text: string): string;
  /** A timestamp as local date and time. */
  dateTime(text: string): string;
  /** Day and month of a date or millisecond time ("" for an invalid one). */
  dayMonth(value: Date | number): string;
  /** A number in the locale's notation: at most 2 fraction digits, or exactly `fractionDigits`. */
  number(value: number, fractionDigits?: number): string;
  /** The label of a UCUM unit code. */
  unit(code: string): string;
  /** A number with the label of its unit. */
  measurement(value: number, unitCode: string, fractionDigits?: number): string;
}

const CALENDAR_DATE = /^(\d{4})-(\d{2})-(\d{2})$/;
const hasOwn = (object: object, key: string): boolean => Object.prototype.hasOwnProperty.call(object, key);

/** True when the key is one of the dictionary's keys (both languages hold the same). */
export function hasKey(key: string): key is TranslationKey {
  return typeof key === 'string' && hasOwn(dictionaries.uk, key);
}

export interface TranslatorOptions {
  /**
   * A key missing from the dictionary throws instead of giving "". The type
   * of `t` already refuses a wrong literal key; this catches keys built at run
   * time. On by default in the test build only.
   */
  strict?: boolean;
}

const STRICT_BY_DEFAULT = import.meta.env.MODE === 'test';

function missing(kind: string, key: string): never {
  throw new Error(`no ${kind} text for the key ${JSON.stringify(key)}`);
}

/**
 * Builds a new translator; screens use the cached `getTranslator` instead.
 * Date formatters take the local time zone in force when it is built.
 */
export function createTranslator(lang: Language, options: TranslatorOptions = {}): Translator {
  const strict = options.strict ?? STRICT_BY_DEFAULT;
  const locale = LOCALES[lang];
  const dictionary: Readonly<Record<string, string>> = dictionaries[lang];
  const pluralTable: Readonly<Record<string, PluralEntry>> = plurals[lang];
  const pluralRules = new Intl.PluralRules(locale, { type: 'cardinal' });
  const twoDigitDate = { day: '2-digit', month: '2-digit', year: 'numeric' } as const;
  const dateOnlyFormat = new Intl.DateTimeFormat(locale, { ...twoDigitDate, timeZone: 'UTC' });
  const dateFormat = new Intl.DateTimeFormat(locale, twoDigitDate);
  const dateTimeFormat = new Intl.DateTimeFormat(locale, {
    ...twoDigitDate,
    hour: '2-digit',
    minute: '2-digit',
  });
  const dayMonthFormat = new Intl.DateTimeFormat(locale, { day: '2-digit', month: '2-digit' });
  const numberFormats = new Map<number, Intl.NumberFormat>();

  const numberFormat = (fractionDigits: number | undefined): Intl.NumberFormat => {
    const exact = fractionDigits === undefined ? -1 : Math.min(20, Math.max(0, Math.trunc(fractionDigits)));
    let format = numberFormats.get(exact);
    if (!format) {
      format =
        exact < 0
          ? new Intl.NumberFormat(locale, { maximumFractionDigits: 2 })
          : new Intl.NumberFormat(locale, { minimumFractionDigits: exact, maximumFractionDigits: exact });
      numberFormats.set(exact, format);
    }
    return format;
  };

  const translator: Translator = {
    lang,
    locale,
    t(key, params) {
      if (!hasOwn(dictionary, key)) return strict ? missing('dictionary', key) : '';
      return interpolate(dictionary[key] ?? '', params);
    },
    tp(key, count, params) {
      if (!hasOwn(pluralTable, key)) return strict ? missing('plural', key) : '';
      const entry = pluralTable[key] as PluralEntry;
      const text = entry[pluralRules.select(count)] ?? entry.other;
      return interpolate(text, { ...params, count: translator.number(count) });
    },
    date(text) {
      const calendar = CALENDAR_DATE.exec(text);
      if (calendar) {
        const [year, month, day] = calendar.slice(1).map(Number) as [number, number, number];
        if (!isCalendarDay(year, month, day)) return text;
        const midnight = new Date(0);
        midnight.setUTCFullYear(year, month - 1, day);
        return dateOnlyFormat.format(midnight);
      }
      const millis = parseTimestamp(text);
      return Number.isNaN(millis) ? text : dateFormat.format(millis);
    },
    dateTime(text) {
      const millis = parseTimestamp(text);
      return Number.isNaN(millis) ? text : dateTimeFormat.format(millis);
    },
    dayMonth(value) {
      // An invalid date would make the formatter throw in the middle of a redraw.
      const millis = value instanceof Date ? value.getTime() : value;
      return Number.isFinite(millis) ? dayMonthFormat.format(millis) : '';
    },
    number(value, fractionDigits) {
      return numberFormat(fractionDigits).format(value);
    },
    unit(code) {
      return unitLabel(code, lang);
    },
    measurement(value, unitCode, fractionDigits) {
      return formatMeasurement(translator.number(value, fractionDigits), unitLabel(unitCode, lang), lang);
    },
  };
  return Object.freeze(translator);
}

const cache = new Map<Language, Translator>();

/** The translator of a language, built on first request and kept for the page's life. */
export function getTranslator(lang: Language): Translator {
  let translator = cache.get(lang);
  if (!translator) {
    translator = createTranslator(lang);
    cache.set(lang, translator);
  }
  return translator;
}
