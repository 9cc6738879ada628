import { afterAll, describe, expect, it } from 'vitest';
import {
  codePointLength,
  inclusiveDayCount,
  isoToLocalInput,
  localInputToIso,
  parseDecimal,
  parseTimestamp,
  toLocalDate,
  toLocalDateTimeInput,
} from './index';

const originalTz = process.env.TZ;

// Local-time helpers are checked in Kyiv (UTC+2 in winter, UTC+3 in summer). Set
// before the cases below are built, since some build local dates.
process.env.TZ = 'Europe/Kyiv';
afterAll(() => {
  if (originalTz === undefined) delete process.env.TZ;
  else process.env.TZ = originalTz;
});

describe('parseDecimal', () => {
  it.each([
    ['36,6', 36.6],
    ['36.6', 36.6],
    ['-2', -2],
    ['  7,25 ', 7.25],
    ['0', 0],
    ['007', 7],
    ['120', 120],
  ])('reads %j as %d', (text, expected) => {
    expect(parseDecimal(text)).toBe(expected);
  });

  it.each([
    '',
    '   ',
    '1,5,0',
    '1.5.0',
    '1,5.0',
    '+5',
    '.5',
    '5.',
    '1e3',
    '-',
    '1 000',
    'abc',
    '0x10',
    'Infinity',
    '١٢',
  ])('refuses %j', (text) => {
    expect(parseDecimal(text)).toBeNull();
  });

  it('refuses a number too large to be finite', () => {
    expect(parseDecimal('9'.repeat(400))).toBeNull();
  });
});

describe('local date and time inputs', () => {
  const morning = new Date(2026, 2, 7, 9, 5, 42);

  it('writes the local date and the input value', () => {
    expect(toLocalDate(morning)).toBe('2026-03-07');
    expect(toLocalDateTimeInput(morning)).toBe('2026-03-07T09:05');
    expect(toLocalDate(new Date(2026, 11, 31, 23, 59))).toBe('2026-12-31');
  });

  it('reads an input value as local time and gives UTC', () => {
    expect(localInputToIso('2026-03-07T09:05')).toBe('2026-03-07T07:05:00.000Z');
    expect(localInputToIso('2026-07-07T09:05')).toBe('2026-07-07T06:05:00.000Z'); // summer time
    expect(localInputToIso('2026-01-01T00:30')).toBe('2025-12-31T22:30:00.000Z');
  });

  it.each([
    '2026-03-07T09:05:00',
    '2026-03-07 09:05',
    '2026-03-07',
    '2026-3-7T09:05',
    '2026-03-07T09:05Z',
    '2026-02-30T10:00',
    '2026-13-01T10:00',
    '2026-03-07T24:00',
    '2026-03-07T09:60',
    ' 2026-03-07T09:05',
    '',
  ])('refuses the input %j', (text) => {
    expect(localInputToIso(text)).toBeNull();
  });

  it('turns a timestamp back into the input form', () => {
    expect(isoToLocalInput('2026-03-07T07:05:00.000Z')).toBe('2026-03-07T09:05');
    expect(isoToLocalInput('2026-03-07T07:05:59Z')).toBe('2026-03-07T09:05');
    expect(isoToLocalInput('garbage')).toBe('');
    const input = '2026-10-25T02:30';
    expect(isoToLocalInput(localInputToIso(input) ?? '')).toBe(input);
  });
});

describe('parseTimestamp', () => {
  it.each([
    ['2026-03-07T07:05:00Z', Date.UTC(2026, 2, 7, 7, 5)],
    ['2026-03-07T07:05:00.250Z', Date.UTC(2026, 2, 7, 7, 5, 0, 250)],
    ['2026-03-07T09:05:00+02:00', Date.UTC(2026, 2, 7, 7, 5)],
    ['2026-03-07', Date.UTC(2026, 2, 7)],
  ])('reads %j', (text, expected) => {
    expect(parseTimestamp(text)).toBe(expected);
  });

  it.each(['', 'soon', '12', '2026-02-29T00:00:00Z', 'March 7, 2026', '2026-03-07T07:05:00Zjunk'])(
    'gives NaN for %j',
    (text) => {
      expect(parseTimestamp(text)).toBeNaN();
    },
  );
});

describe('inclusiveDayCount', () => {
  const now = new Date(2026, 2, 7, 10, 0);

  it.each([
    ['earlier today', new Date(2026, 2, 7, 0, 1), 1],
    ['yesterday at 23:59', new Date(2026, 2, 6, 23, 59), 2],
    ['a week ago', new Date(2026, 1, 28, 12, 0), 8],
    ['later today', new Date(2026, 2, 7, 22, 0), 1],
    ['tomorrow', new Date(2026, 2, 8, 0, 0), null],
  ])('counts a start %s', (_name, start, expected) => {
    expect(inclusiveDayCount(start.toISOString(), now)).toBe(expected);
  });

  it('counts calendar days across a change of summer time', () => {
    const start = new Date(2026, 2, 28, 12, 0).toISOString();
    expect(inclusiveDayCount(start, new Date(2026, 2, 30, 1, 0))).toBe(3);
  });

  it('uses the local calendar day, not the UTC one', () => {
    // 23:30 UTC on 6 March is already 7 March in Kyiv.
    expect(inclusiveDayCount('2026-03-06T23:30:00Z', now)).toBe(1);
  });

  it('gives null for an unreadable start', () => {
    expect(inclusiveDayCount('not a time', now)).toBeNull();
  });
});

describe('codePointLength', () => {
  it.each([
    ['', 0],
    ['abc', 3],
    ['Пацієнт', 7],
    ['🩺', 1],
    ['a🩺b', 3],
    ['e\u0301', 2],
  ])('counts %j as %d', (text, expected) => {
    expect(codePointLength(text)).toBe(expected);
  });
});
