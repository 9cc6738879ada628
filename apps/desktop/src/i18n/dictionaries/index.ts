import { en, enPlurals, type PluralKey, type TranslationKey } from './en';
import { uk, ukPlurals } from './uk';
import type { PluralEntry } from './types';

export { en, enPlurals, uk, ukPlurals };
export type { Dictionary, PluralKey, TranslationKey } from './en';
export type { EnglishPluralEntry, PluralCategory, PluralEntry, UkrainianPluralEntry } from './types';

export const dictionaries = { uk, en } as const satisfies Record<string, Readonly<Record<TranslationKey, string>>>;
export const plurals = { uk: ukPlurals, en: enPlurals } as const satisfies Record<
  string,
  Readonly<Record<PluralKey, PluralEntry>>
>;
