/** The plural categories of the ECMA-402 cardinal rules. */
export type PluralCategory = 'zero' | 'one' | 'two' | 'few' | 'many' | 'other';

/** The texts of one plural key by category; `other` is the fallback. */
export type PluralEntry = Readonly<Partial<Record<PluralCategory, string>>> & { readonly other: string };

export type EnglishPluralEntry = { readonly one: string; readonly other: string };
export type UkrainianPluralEntry = {
  readonly one: string;
  readonly few: string;
  readonly many: string;
  readonly other: string;
};
