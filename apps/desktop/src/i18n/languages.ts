import type { Language } from '../api/types';

/** The languages of the interface; Ukrainian is the default. */
export type { Language };

/** The locale whose formats each language uses. */
export const LOCALES: Readonly<Record<Language, string>> = {
  uk: 'uk-UA',
  en: 'en-GB',
};

export const DEFAULT_LANGUAGE: Language = 'uk';
