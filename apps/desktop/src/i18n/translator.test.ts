import { afterEach, describe, expect, it } from 'vitest';
import {
  createTranslator,
  formatMeasurement,
  getTranslator,
  hasKey,
  interpolate,
  UNIT_LABELS,
  type Language,
  type PluralKey,
  type TranslationKey,
} from './index';

const NBSP = '\u00a0';
const originalTz = process.env.TZ;

/** A fresh translator built while `tz` is the process's local time zone. */
function inZone(tz: string, lang: Language) {
  process.env.TZ = tz;
  return createTranslator(lang);
}

afterEach(() => {
  if (originalTz === undefined) delete process.env.TZ;
  else process.env.TZ = originalTz;
});

describe('interpolate', () => {
  it.each([
    ['fills every occurrence', 'a {x} b {x}', { x: 1 }, 'a 1 b 1'],
    ['leaves an absent name as written', '{message} (code: {code})', { message: 'M' }, 'M (code: {code})'],
    ['leaves an undefined value as written', '{a}', { a: undefined }, '{a}'],
    ['turns null into text', '{a}', { a: null }, 'null'],
    ['turns numbers and zero into text', '{a}/{b}', { a: 0, b: 2.5 }, '0/2.5'],
    ['accepts digits and underscores in names', '{a_1}', { a_1: 'x' }, 'x'],
    ['ignores braces around other characters', '{a b} {a-b}', { 'a b': 1, 'a-b': 2 }, '{a b} {a-b}'],
    ['does not read inherited properties', '{toString}', {}, '{toString}'],
    ['does not re-expand a filled value', '{a}', { a: '{b}', b: 'no' }, '{b}'],
  ])('%s', (_name, text, params, expected) => {
    expect(interpolate(text, params)).toBe(expected);
  });

  it('returns the text unchanged without parameters', () => {
    expect(interpolate('{a} and {b}')).toBe('{a} and {b}');
  });
});

describe('t and hasKey', () => {
  const uk = getTranslator('uk');
  const en = getTranslator('en');

  it('looks up the key in the translator language', () => {
    expect(uk.t('common.cancel')).toBe('Скасувати');
    expect(en.t('common.cancel')).toBe('Cancel');
    expect(en.t('login.signInAs', { name: 'Olena' })).toBe('Sign in as Olena');
  });

  it('keeps an unfilled placeholder, braces included', () => {
    expect(en.t('error.withCode', { message: 'Not found.' })).toBe('Not found. (code: {code})');
    expect(uk.t('error.withCode', { message: 'Не знайдено.', code: 'not_found' })).toBe(
      'Не знайдено. (код: not_found)',
    );
  });

  it.each(['no.such.key', '', 'toString', 'constructor', '__proto__', 'common'])(
    'gives no text and no key for %j in the program, and throws in tests',
    (text) => {
      const key = text as TranslationKey;
      expect(createTranslator('uk', { strict: false }).t(key)).toBe('');
      expect(createTranslator('en', { strict: false }).t(key)).toBe('');
      expect(hasKey(text)).toBe(false);
      // The cached translators of the test build are strict.
      expect(() => uk.t(key)).toThrow(/no dictionary text/);
      expect(() => en.t(key)).toThrow(/no dictionary text/);
    },
  );

  it('knows the dictionary keys', () => {
    expect(hasKey('error.not_found')).toBe(true);
    expect(hasKey('audit.action.record.entered_in_error')).toBe(true);
    expect(hasKey('error.rng_unavailable')).toBe(false);
  });

  it('caches one translator per language', () => {
    expect(getTranslator('uk')).toBe(uk);
    expect(getTranslator('en')).toBe(en);
    expect(uk.lang).toBe('uk');
    expect(uk.locale).toBe('uk-UA');
    expect(en.locale).toBe('en-GB');
    expect(Object.isFrozen(uk)).toBe(true);
  });
});

describe('tp', () => {
  it.each([
    ['uk', 1, '1 пацієнт'],
    ['uk', 21, '21 пацієнт'],
    ['uk', 101, '101 пацієнт'],
    ['uk', 2, '2 пацієнти'],
    ['uk', 22, '22 пацієнти'],
    ['uk', 0, '0 пацієнтів'],
    ['uk', 5, '5 пацієнтів'],
    ['uk', 11, '11 пацієнтів'],
    ['uk', 12, '12 пацієнтів'],
    ['uk', 111, '111 пацієнтів'],
    ['uk', 1.5, '1,5 пацієнта'],
    ['uk', 1234, `1${NBSP}234 пацієнти`],
    ['en', 1, '1 patient'],
    ['en', 0, '0 patients'],
    ['en', 2, '2 patients'],
    ['en', 1234, '1,234 patients'],
  ] as const)('%s %d', (lang, count, expected) => {
    expect(getTranslator(lang).tp('patients.count', count)).toBe(expected);
  });

  it('keeps the Ukrainian forms of an entry apart', () => {
    const uk = getTranslator('uk');
    expect([1, 2, 5, 1.5].map((n) => uk.tp('trend.points', n))).toEqual([
      '1 вимірювання',
      '2 вимірювання',
      '5 вимірювань',
      '1,5 вимірювання',
    ]);
  });

  it('fills other parameters next to the count, which always wins', () => {
    const en = getTranslator('en');
    expect(en.tp('audit.verifyOk', 3, { count: 99 })).toBe('Chain intact: 3 entries checked.');
    const lenient = createTranslator('en', { strict: false });
    expect(lenient.tp('no.such.plural' as PluralKey, 3)).toBe('');
    expect(lenient.tp('common.cancel' as PluralKey, 3)).toBe('');
    expect(() => en.tp('common.cancel' as PluralKey, 3)).toThrow(/no plural text/);
  });
});

describe('dates and times', () => {
  it.each([
    ['UTC', 'uk', '01.03.2026'],
    ['America/Los_Angeles', 'uk', '01.03.2026'],
    ['Pacific/Kiritimati', 'uk', '01.03.2026'],
    ['America/Los_Angeles', 'en', '01/03/2026'],
  ] as const)('a calendar date shows the same day in %s (%s)', (tz, lang, expected) => {
    expect(inZone(tz, lang).date('2026-03-01')).toBe(expected);
  });

  it('shows a timestamp near midnight UTC on the local day', () => {
    expect(inZone('America/New_York', 'uk').date('2026-03-01T01:30:00Z')).toBe('28.02.2026');
    expect(inZone('Europe/Kyiv', 'uk').date('2026-02-28T23:30:00Z')).toBe('01.03.2026');
    expect(inZone('Europe/Kyiv', 'en').date('2026-02-28T23:30:00.000Z')).toBe('01/03/2026');
  });

  it('shows date and time in the local zone with a 24-hour clock', () => {
    const uk = inZone('Europe/Kyiv', 'uk');
    const en = inZone('Europe/Kyiv', 'en');
    expect(uk.dateTime('2026-12-14T07:05:00Z')).toBe('14.12.2026, 09:05');
    expect(en.dateTime('2026-12-14T19:05:00Z')).toBe('14/12/2026, 21:05');
    // Screens take the time from the last five characters.
    expect(en.dateTime('2026-12-14T19:05:00Z').slice(-5)).toBe('21:05');
    // RFC 3339 allows lower-case separators and numeric offsets.
    expect(uk.dateTime('2026-12-14t07:05:00.123z')).toBe('14.12.2026, 09:05');
    expect(uk.dateTime('2026-12-14T09:05:00+02:00')).toBe('14.12.2026, 09:05');
  });

  it('shows day and month of a date or a millisecond time', () => {
    const uk = inZone('UTC', 'uk');
    const en = inZone('UTC', 'en');
    const millis = Date.UTC(2026, 2, 7, 12);
    expect(uk.dayMonth(millis)).toBe('07.03');
    expect(en.dayMonth(new Date(millis))).toBe('07/03');
    expect(en.dayMonth(new Date(Number.NaN))).toBe('');
    expect(uk.dayMonth(Number.POSITIVE_INFINITY)).toBe('');
  });

  it.each(['not a date', '', '2026-02-30', '2026-13-01', '12', 'March 7, 2026', '2026-03-07T25:00:00Z'])(
    'returns the unreadable text %j unchanged',
    (text) => {
      const uk = getTranslator('uk');
      expect(uk.date(text)).toBe(text);
      expect(uk.dateTime(text)).toBe(text);
    },
  );
});

describe('numbers and measurements', () => {
  it.each([
    ['en', 2, undefined, '2'],
    ['en', 2.456, undefined, '2.46'],
    ['uk', 2.456, undefined, '2,46'],
    ['en', 2.5, undefined, '2.5'],
    ['en', 2, 1, '2.0'],
    ['uk', 2, 1, '2,0'],
    ['en', 2.46, 0, '2'],
    ['uk', 1234567.891, undefined, `1${NBSP}234${NBSP}567,89`],
    ['en', 1234567.891, undefined, '1,234,567.89'],
    ['en', -0.25, 1, '-0.3'],
  ] as const)('%s number(%d, %s)', (lang, value, digits, expected) => {
    expect(getTranslator(lang).number(value, digits)).toBe(expected);
  });

  it.each([
    ['en', 98, '%', undefined, '98%'],
    ['uk', 98, '%', undefined, `98${NBSP}%`],
    ['en', 1.1, '{INR}', 1, '1.1'],
    ['uk', 1.1, '{INR}', 1, '1,1'],
    ['en', 37.2, 'Cel', 1, `37.2${NBSP}°C`],
    ['uk', 37.25, 'Cel', 1, `37,3${NBSP}°C`],
    ['uk', 120, 'mm[Hg]', 0, `120${NBSP}мм рт. ст.`],
    ['en', 120, 'mm[Hg]', 0, `120${NBSP}mmHg`],
    ['en', 72, '/min', undefined, `72${NBSP}/min`],
    ['uk', 72, '/min', undefined, `72${NBSP}/хв`],
    ['en', 6.2, '10*9/L', 1, `6.2${NBSP}×10⁹/L`],
    ['uk', 80, 'umol/L', undefined, `80${NBSP}мкмоль/л`],
    ['en', 80, 'umol/L', undefined, `80${NBSP}µmol/L`],
    ['en', 5, 'mg/dL', undefined, `5${NBSP}mg/dL`],
  ] as const)('%s measurement(%d, %s)', (lang, value, unit, digits, expected) => {
    expect(getTranslator(lang).measurement(value, unit, digits)).toBe(expected);
  });

  it('labels units per language and falls back to the code', () => {
    const uk = getTranslator('uk');
    const en = getTranslator('en');
    expect(uk.unit('kg')).toBe('кг');
    expect(en.unit('kg')).toBe('kg');
    expect(uk.unit('{INR}')).toBe('');
    expect(en.unit('%')).toBe('%');
    expect(en.unit('toString')).toBe('toString');
  });
});

describe('unit tables', () => {
  it('label the same unit codes in both languages', () => {
    expect(Object.keys(UNIT_LABELS.en).sort()).toEqual(Object.keys(UNIT_LABELS.uk).sort());
    expect(Object.keys(UNIT_LABELS.uk)).toHaveLength(12);
  });

  it.each([
    ['', 'en', '5'],
    ['%', 'en', '5%'],
    ['%', 'uk', '5\u00a0%'],
    ['кг', 'uk', '5\u00a0кг'],
  ] as const)('formatMeasurement with the label %j in %s', (label, lang, expected) => {
    expect(formatMeasurement('5', label, lang)).toBe(expected);
  });
});
