import { readdirSync, readFileSync } from 'node:fs';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';
import { describe, expect, it } from 'vitest';
import { commandError } from '../test/bridge';
import { errorMessage, reasonMessage } from './errors';
import { BACKEND_REASONS, reasonKeys } from './reasons';
import { getTranslator } from './translator';

describe('errorMessage', () => {
  const cases: Array<[string, unknown, string]> = [
    ['en', commandError('not_found'), 'Not found. (code: not_found)'],
    ['uk', commandError('not_found'), 'Не знайдено. (код: not_found)'],
    [
      'en',
      commandError('invalid', { field: 'username', reason: 'already taken' }),
      'Check the entered data. (code: invalid)',
    ],
    ['en', commandError('rng_unavailable'), 'Unknown error. (code: rng_unavailable)'],
    ['en', commandError('no_such_code'), 'Unknown error. (code: no_such_code)'],
    ['en', commandError('toString'), 'Unknown error. (code: toString)'],
    ['en', 'Command vault_status not found', 'Unknown error. (code: unknown)'],
    ['uk', { code: 3 }, 'Невідома помилка. (код: unknown)'],
    [
      'uk',
      commandError('keys_changed'),
      'Ключі сховища змінилися, а нових для цього облікового запису не залишили. Попросіть адміністратора ще раз змінити ключі (Налаштування → Персонал). (код: keys_changed)',
    ],
  ];
  it.each(cases)('in %s, %j reads "%s"', (lang, failure, text) => {
    expect(errorMessage(getTranslator(lang as 'uk' | 'en'), failure)).toBe(text);
  });
});

describe('reasonMessage', () => {
  const cases: Array<['uk' | 'en', string | null | undefined, string]> = [
    ['en', 'already taken', 'This username is taken.'],
    ['uk', 'already taken', "Таке ім'я користувача вже є."],
    // ASCII hyphens from the back end, en dashes in the text shown.
    [
      'en',
      "3-32 characters: a-z first, then a-z, 0-9, '.', '_' or '-'",
      "3–32 characters: a–z first, then a–z, 0–9, '.', '_' or '-'.",
    ],
    ['en', 'outside the plausible range', 'Value outside the plausible range.'],
    ['en', 'out of range', 'Value outside the plausible range.'],
    ['en', 'bidirectional control character', 'Contains control characters.'],
    ['en', 'does not match the code', "The unit doesn't match the measurement."],
    ['en', 'does not match the catalog', 'Unknown code.'],
    ['en', 'typo', 'The code has a typo: check its characters.'],
    ['en', 'at least 10 characters', 'At least 10 characters.'],
    // Matched exactly: case, spacing and unknown texts fall back.
    ['en', 'Required', 'Invalid value.'],
    ['en', 'required ', 'Invalid value.'],
    ['en', 'no such reason', 'Invalid value.'],
    ['en', 'toString', 'Invalid value.'],
    ['en', '__proto__', 'Invalid value.'],
    ['en', '', 'Invalid value.'],
    ['en', null, 'Invalid value.'],
    ['uk', undefined, 'Недопустиме значення.'],
  ];
  it.each(cases)('in %s, %j reads "%s"', (lang, reason, text) => {
    expect(reasonMessage(getTranslator(lang), reason)).toBe(text);
  });

  it('maps the 29 reason texts onto 24 reason keys, each with a text in both languages', () => {
    const keys = Object.values(reasonKeys);
    expect(keys).toHaveLength(29);
    expect(new Set(BACKEND_REASONS.map((row) => row.text)).size).toBe(29);
    expect(new Set(keys).size).toBe(24);
    for (const key of keys) {
      expect(getTranslator('en').t(key)).not.toBe('');
      expect(getTranslator('uk').t(key)).not.toBe('');
    }
  });
});

// The reason texts are the back end's: each row must be a string literal of
// the C++ sources (tests left out), unless marked pending.
const ROOT = resolve(dirname(fileURLToPath(import.meta.url)), '../../../..');
const SOURCE_DIRS = [
  'libs',
  ...['core', 'updates', 'commands', 'assets', 'gtk'].map((lib) => `apps/desktop/shell/${lib}`),
];

function cppSources(dir: string): string[] {
  const found: string[] = [];
  for (const entry of readdirSync(dir, { withFileTypes: true })) {
    const path = join(dir, entry.name);
    if (entry.isDirectory()) {
      if (entry.name !== 'tests') found.push(...cppSources(path));
    } else if (/\.(cpp|hpp|h)$/.test(entry.name)) {
      found.push(path);
    }
  }
  return found;
}

describe('the reason table against the back end', () => {
  const sources = SOURCE_DIRS.flatMap((dir) => cppSources(join(ROOT, dir)))
    .map((file) => readFileSync(file, 'utf8'))
    .join('\n');

  it('reads the C++ sources', () => {
    expect(sources.length).toBeGreaterThan(10000);
  });

  it.each(BACKEND_REASONS.filter((row) => !row.pending).map((row) => [row.text]))(
    '"%s" is a reason the C++ code gives',
    (text) => {
      expect(sources.includes(JSON.stringify(text))).toBe(true);
    },
  );

  it('marks no row pending whose text the back end already gives, so every such row is checked', () => {
    const arrived = BACKEND_REASONS.filter((row) => row.pending && sources.includes(JSON.stringify(row.text)));
    expect(arrived.map((row) => row.text)).toEqual([]);
    expect(BACKEND_REASONS.filter((row) => row.pending).length).toBeLessThan(BACKEND_REASONS.length);
  });
});
