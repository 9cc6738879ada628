import { describe, expect, it } from 'vitest';
import { en, enPlurals, placeholdersOf, uk, ukPlurals, VALUE_LIST_PREFIXES, LOCALES } from './index';

const enKeys = Object.keys(en);
const ukKeys = Object.keys(uk);
const texts = { en: en as Record<string, string>, uk: uk as Record<string, string> };

// Keys per group, in dictionary order.
const GROUP_SIZES: Record<string, number> = {
  common: 16, app: 10, demo: 1, setup: 9, newVault: 10, login: 20, nav: 7, topbar: 5, palette: 7,
  alerts: 1, alert: 27, rollback: 5, error: 30, reason: 30, role: 3, department: 6, sex: 4,
  sexShort: 4, identifier: 4, triage: 4, conditionStatus: 3, severity: 3, allergyCategory: 4,
  criticality: 2, route: 8, medicationStatus: 2, noteType: 6, encounterClass: 3, recordKind: 7,
  recordStatus: 3, change: 3, breakGlassReason: 4, itemSeverity: 3, observationCategory: 2,
  transport: 3, transportInfo: 3, transportState: 4, syncMode: 2, theme: 3, language: 2,
  audit: 57, patients: 31, breakGlass: 8, chart: 52, trend: 10, record: 20, history: 3, form: 56,
  summary: 7, vitals: 4, flow: 10, reader: 10, keys: 10, emergency: 14, settings: 29, staff: 39,
  recovery: 22, backups: 19, updates: 24, channel: 3, restore: 21, export: 5, print: 2, toast: 4,
};

const PLACEHOLDER_NAMES = new Set(
  ('action code count current date day department destinations end engine file from high index ' +
    'label low max message min n name phone query reason relationship role seconds seq shown start ' +
    'text title to total unit user value version when').split(' '),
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
  it('hold the same 733 keys in the same order', () => {
    expect(enKeys).toHaveLength(733);
    expect(ukKeys).toEqual(enKeys);
  });

  it('group the keys as expected', () => {
    const sizes = new Map<string, number>();
    for (const key of enKeys) {
      const group = key.slice(0, key.indexOf('.'));
      sizes.set(group, (sizes.get(group) ?? 0) + 1);
    }
    expect(Object.fromEntries(sizes)).toEqual(GROUP_SIZES);
    expect(sizes.size).toBe(64);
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
