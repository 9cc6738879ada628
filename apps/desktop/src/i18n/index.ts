export { LOCALES, DEFAULT_LANGUAGE, type Language } from './languages';
export { interpolate, placeholdersOf, type TextParams } from './interpolate';
export { createTranslator, getTranslator, hasKey, type Translator, type TranslatorOptions } from './translator';
export { errorMessage, reasonMessage } from './errors';
export { BACKEND_REASONS, reasonKeys, type BackendReason } from './reasons';
export { TranslatorProvider, useTranslator } from './context';
export { UNIT_LABELS, unitLabel, formatMeasurement } from './units';
export {
  parseDecimal,
  toLocalDate,
  toLocalDateTimeInput,
  localInputToIso,
  isoToLocalInput,
  inclusiveDayCount,
  parseTimestamp,
  codePointLength,
} from './values';
export * from './valueLists';
export {
  dictionaries,
  plurals,
  en,
  uk,
  enPlurals,
  ukPlurals,
  type Dictionary,
  type TranslationKey,
  type PluralKey,
  type PluralCategory,
  type PluralEntry,
} from './dictionaries';
