/** The languages of the interface; Ukrainian is the default. */
export type Language = 'uk' | 'en';

/** The locale whose formats each language uses. */
export const LOCALES: Readonly<Record<Language, string>> = {
  uk: 'uk-UA',
  en: 'en-GB',
};

export const DEFAULT_LANGUAGE: Language = 'uk';
