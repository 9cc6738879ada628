import { normalizeCommandError } from '../api/client';
import { reasonKeys } from './reasons';
import type { TranslationKey } from './dictionaries';
import { hasKey, type Translator } from './translator';

/**
 * The general message of a failure: "{message} (code: {code})". An `integrity` answer that met a
 * damaged vault file says so.
 */
export function errorMessage(translator: Translator, value: unknown): string {
  const { code, reason } = normalizeCommandError(value);
  if (code === 'integrity' && reason === 'vault_file_damaged') {
    return translator.t('error.withCode', { message: translator.t('error.vault_file_damaged'), code });
  }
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
