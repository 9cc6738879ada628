import { describe, expect, it } from 'vitest';
import { checkChangeReason, checkTextField, hasErrors, isForbiddenCodePoint, optionalText } from './checks';

describe('isForbiddenCodePoint', () => {
  it.each([
    [0x00, false, true],
    [0x1f, false, true],
    [0x20, false, false],
    [0x7e, false, false],
    [0x7f, false, true],
    [0x9f, false, true],
    [0xa0, false, false],
    [0x09, false, true],
    [0x0a, false, true],
    [0x0d, false, true],
    [0x09, true, false],
    [0x0a, true, false],
    [0x0d, true, false],
    [0x0b, true, true],
    [0x061c, true, true],
    [0x200e, false, true],
    [0x200f, true, true],
    [0x202a, false, true],
    [0x202e, true, true],
    [0x2066, false, true],
    [0x2069, true, true],
    [0x2070, false, false],
    [0x1f600, false, false],
  ])('U+%s (multi-line %s): %s', (cp, multiline, forbidden) => {
    expect(isForbiddenCodePoint(cp, multiline)).toBe(forbidden);
  });
});

describe('checkTextField', () => {
  const at = (n: number) => 'a'.repeat(n);
  it.each<[string, string, number, { required?: boolean; multiline?: boolean }, string | null]>([
    ['empty required', '', 10, {}, 'reason.required'],
    ['spaces required', '   ', 10, {}, 'reason.required'],
    ['spaces optional', '   ', 10, { required: false }, null],
    ['exactly the maximum', at(120), 120, {}, null],
    ['one code point more', at(121), 120, {}, 'reason.tooLong'],
    ['spaces after the maximum count', `${at(120)}  `, 120, {}, 'reason.tooLong'],
    ['astral characters count once', '😀'.repeat(5), 5, {}, null],
    ['a line break in a single-line field', 'one\ntwo', 500, {}, 'reason.controlCharacter'],
    ['TAB, LF and CR in a note text', 'one\ttwo\r\nthree', 20000, { multiline: true }, null],
    ['a right-to-left override in a note text', 'abc\u202edef', 20000, { multiline: true }, 'reason.controlCharacter'],
    ['a right-to-left mark', 'abc\u200f', 500, {}, 'reason.controlCharacter'],
  ])('%s', (_name, text, max, rules, expected) => {
    expect(checkTextField(text, max, rules)).toBe(expected);
  });
});

describe('checkChangeReason, optionalText and hasErrors', () => {
  it('needs five characters after trimming, then the single-line rules with 500 at most', () => {
    expect(checkChangeReason('  abcd  ')).toBe('reason.tooShort');
    expect(checkChangeReason('abcde')).toBeNull();
    expect(checkChangeReason('wrong\npatient')).toBe('reason.controlCharacter');
    expect(checkChangeReason('x'.repeat(501))).toBe('reason.tooLong');
  });

  it('sends an optional field of spaces as null, else trimmed', () => {
    expect(optionalText('   ')).toBeNull();
    expect(optionalText('  rash ')).toBe('rash');
  });

  it('knows whether any field holds a message', () => {
    expect(hasErrors({})).toBe(false);
    expect(hasErrors({ a: undefined, b: null, c: '' })).toBe(false);
    expect(hasErrors({ a: undefined, b: 'Required.' })).toBe(true);
  });
});
