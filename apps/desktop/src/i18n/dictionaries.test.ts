import { describe, expect, it } from 'vitest';
import { en, enPlurals, placeholdersOf, uk, ukPlurals, VALUE_LIST_PREFIXES, LOCALES } from './index';

const enKeys = Object.keys(en);
const ukKeys = Object.keys(uk);
const texts = { en: en as Record<string, string>, uk: uk as Record<string, string> };

const PLACEHOLDER_NAMES = new Set(
  (
    'action code count current date day department destinations end engine file from high index ' +
    'label low max message min n name pages phone query reason relationship role seconds seq shown start ' +
    'text title to total unit user value version when'
  ).split(' '),
);

// Texts that read the same in both languages: symbols, language names and pure frames.
const SAME_IN_BOTH = new Set([
  'sexShort.unknown',
  'language.uk',
  'language.en',
  'topbar.user',
  'chart.contact',
  'record.actionsFor',
  'record.period',
  'record.author',
]);

describe('dictionaries', () => {
  it('hold the same keys in the same order', () => {
    // What one dictionary has and the other lacks first, then the order.
    const onlyInEn = enKeys.filter((key) => !(key in uk));
    const onlyInUk = ukKeys.filter((key) => !(key in en));
    expect({ onlyInEn, onlyInUk }).toEqual({ onlyInEn: [], onlyInUk: [] });
    expect(ukKeys).toEqual(enKeys);
    expect(enKeys.length).toBeGreaterThan(0);
  });

  it('keep the keys of a group together', () => {
    const groups = enKeys.map((key) => key.slice(0, key.indexOf('.')));
    const runs = groups.filter((group, i) => i === 0 || group !== groups[i - 1]);
    expect(runs).toEqual([...new Set(runs)]);
  });

  it('use dotted camel-case keys', () => {
    const bad = enKeys.filter((key) => !/^[a-z][A-Za-z]*(\.[A-Za-z][A-Za-z0-9_]*)+$/.test(key));
    expect(bad).toEqual([]);
  });

  it.each(['en', 'uk'] as const)('%s: every text is one non-empty line without markup', (lang) => {
    const bad = Object.entries(texts[lang]).filter(
      ([, text]) => text.trim() === '' || text !== text.trim() || /[\r\n\t]/.test(text) || /<\/?[a-z]/i.test(text),
    );
    expect(bad).toEqual([]);
  });

  it.each(['en', 'uk'] as const)('%s: braces only form known placeholders; ellipses are typographic', (lang) => {
    const bad = Object.entries(texts[lang]).filter(([, text]) => {
      const stripped = text.replace(/\{[A-Za-z0-9_]+\}/g, '');
      const names = placeholdersOf(text);
      return /[{}]/.test(stripped) || names.some((n) => !PLACEHOLDER_NAMES.has(n)) || text.includes('...');
    });
    expect(bad).toEqual([]);
  });

  it('give every key the same placeholders in both languages', () => {
    const bad = enKeys.filter((key) => {
      const a = placeholdersOf(texts.en[key] ?? '').sort();
      const b = placeholdersOf(texts.uk[key] ?? '').sort();
      return a.join() !== b.join();
    });
    expect(bad).toEqual([]);
  });

  it('translate every key into Ukrainian', () => {
    const untranslated = enKeys.filter((key) => texts.uk[key] === texts.en[key] && !SAME_IN_BOTH.has(key));
    expect(untranslated).toEqual([]);
    // Beyond those, a Ukrainian text without a Cyrillic letter is a left-over English one.
    const noCyrillic = ukKeys.filter((key) => !SAME_IN_BOTH.has(key) && !/[а-яіїєґ]/i.test(texts.uk[key] ?? ''));
    expect(noCyrillic).toEqual(['transport.bluetoothMesh', 'audit.colSeq']);
  });

  it('offer each language in its own name and name the product the same way', () => {
    for (const lang of ['en', 'uk'] as const) {
      expect(texts[lang]['language.uk']).toBe('Українська');
      expect(texts[lang]['language.en']).toBe('English');
      expect(texts[lang]['sexShort.unknown']).toBe('?');
      expect(Object.values(texts[lang]).filter((text) => text.includes('Halvorium'))).toHaveLength(18);
    }
  });

  it('label every value of every value list', () => {
    const missing: string[] = [];
    for (const [prefix, values] of Object.entries(VALUE_LIST_PREFIXES)) {
      for (const value of values) if (!(`${prefix}.${value}` in en)) missing.push(`${prefix}.${value}`);
    }
    expect(missing).toEqual([]);
  });
});

describe('plural tables', () => {
  const enEntries = enPlurals as Record<string, Record<string, string>>;
  const ukEntries = ukPlurals as Record<string, Record<string, string>>;

  it('hold the same 12 keys in both languages', () => {
    expect(Object.keys(enEntries)).toHaveLength(12);
    expect(Object.keys(ukEntries)).toEqual(Object.keys(enEntries));
  });

  it.each([
    ['en', enEntries, ['one', 'other']],
    ['uk', ukEntries, ['few', 'many', 'one', 'other']],
  ] as const)('%s: every entry has the categories of its locale, each text with {count}', (lang, table, categories) => {
    const localeCategories = new Intl.PluralRules(LOCALES[lang]).resolvedOptions().pluralCategories;
    expect([...localeCategories].sort()).toEqual(categories);
    for (const [key, entry] of Object.entries(table)) {
      expect(Object.keys(entry).sort(), key).toEqual(categories);
      for (const text of Object.values(entry)) {
        expect(text, key).toContain('{count}');
        expect(placeholdersOf(text), key).toEqual(['count']);
      }
    }
  });

  it('keep plural keys apart from plain ones', () => {
    expect(Object.keys(enEntries).filter((key) => key in en)).toEqual([]);
  });

  it('share one text for one, few and other of trend.points in Ukrainian', () => {
    const entry = ukPlurals['trend.points'];
    expect(new Set([entry.one, entry.few, entry.other]).size).toBe(1);
    expect(entry.many).not.toBe(entry.one);
  });
});
