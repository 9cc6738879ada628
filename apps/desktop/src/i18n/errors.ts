import { normalizeCommandError } from '../api/client';
import { reasonKeys } from './reasons';
import type { TranslationKey } from './dictionaries';
import { hasKey, type Translator } from './translator';

/** The general message of a failure: "{message} (code: {code})". */
export function errorMessage(translator: Translator, value: unknown): string {
  const { code } = normalizeCommandError(value);
  const key = `error.${code}`;
  const message = hasKey(key) ? translator.t(key) : translator.t('error.unknown');
  return translator.t('error.withCode', { message, code });
}

/** The message of one validation reason; null, empty or unknown reasons read "Invalid value.". */
export function reasonMessage(translator: Translator, reason: string | null | undefined): string {
  if (typeof reason === 'string' && reason !== '' && Object.prototype.hasOwnProperty.call(reasonKeys, reason)) {
    return translator.t(reasonKeys[reason] as TranslationKey);
  }
  return translator.t('reason.invalid');
}
