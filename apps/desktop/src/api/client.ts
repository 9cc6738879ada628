import { hasKey, type TranslationKey, type Translator } from '../i18n';
import type { AppInfo, CommandError, SessionInfo, Settings, VaultStatus } from './types';

/** The bridge the desktop shell injects into the page before any script runs. */
export interface HalvoriumBridge {
  invoke(command: string, args?: Record<string, unknown>, options?: unknown): Promise<unknown>;
}

declare global {
  interface Window {
    __HALVORIUM__?: HalvoriumBridge;
  }
}

/**
 * Hands one command call to the bridge and returns its promise unchanged: it
 * resolves with the command's JSON result and rejects with whatever the
 * command failed with (a command error object or a plain text).
 */
export async function invokeCommand<T>(
  command: string,
  args: Record<string, unknown> = {},
  options?: unknown,
): Promise<T> {
  const bridge = window.__HALVORIUM__;
  if (!bridge || typeof bridge.invoke !== 'function') {
    throw new Error('the back-end bridge is not available');
  }
  return (await bridge.invoke(command, args, options)) as T;
}

/** One method per command; positional parameters become the named arguments. */
export const backendApi = {
  appInfo: () => invokeCommand<AppInfo>('app_info'),
  vaultStatus: () => invokeCommand<VaultStatus>('vault_status'),
  lock: () => invokeCommand<null>('lock'),
  session: () => invokeCommand<SessionInfo | null>('session'),
  touch: () => invokeCommand<null>('touch'),
  getSettings: () => invokeCommand<Settings>('get_settings'),
  saveSettings: (settings: Settings) => invokeCommand<Settings>('save_settings', { settings }),
};

export type BackendApi = typeof backendApi;

/** A command error is any non-null object whose `code` is a text. */
export function isCommandError(value: unknown): value is CommandError {
  return (
    typeof value === 'object' &&
    value !== null &&
    typeof (value as { code?: unknown }).code === 'string'
  );
}

/** Keeps a command error as it is; every other rejection becomes code "unknown". */
export function normalizeCommandError(value: unknown): CommandError {
  return isCommandError(value) ? value : { code: 'unknown' };
}

/** The general message of a failure: "{message} (code: {code})". */
export function errorMessage(translator: Translator, value: unknown): string {
  const { code } = normalizeCommandError(value);
  const key = `error.${code}`;
  const message = hasKey(key) ? translator.t(key) : translator.t('error.unknown');
  return translator.t('error.withCode', { message, code });
}

/**
 * The dictionary key of each reason text the back end puts into an `invalid`
 * error. The texts are matched exactly, case and punctuation included.
 */
export const reasonKeys: Readonly<Record<string, TranslationKey>> = Object.freeze({
  required: 'reason.required',
  'too long': 'reason.tooLong',
  'in the future': 'reason.inFuture',
  'before start': 'reason.beforeStart',
  'outside the plausible range': 'reason.outOfRange',
  'out of range': 'reason.outOfRange',
  'too short': 'reason.tooShort',
  'at least 10 characters': 'reason.justification',
  'too long or contains control characters': 'reason.controlCharacter',
  'control character': 'reason.controlCharacter',
  'bidirectional control character': 'reason.controlCharacter',
  'unknown ICD-10 code': 'reason.unknownCode',
  'unknown LOINC code': 'reason.unknownCode',
  'does not match the catalog': 'reason.unknownCode',
  'does not match the code': 'reason.unitMismatch',
  'was entered in error': 'reason.enteredInError',
  "kind can't change": 'reason.kindChange',
  'fewer than 12 characters': 'reason.passphraseShort',
  'contains the username': 'reason.containsUsername',
  'too common': 'reason.tooCommon',
  'one character repeated': 'reason.repeated',
  'already taken': 'reason.taken',
  "3-32 characters: a-z first, then a-z, 0-9, '.', '_' or '-'": 'reason.username',
  'required for clinical staff': 'reason.departmentRequired',
  'not awaiting clinical access': 'reason.notAwaiting',
  yourself: 'reason.yourself',
  'last doctor': 'reason.lastDoctor',
  'last clinician': 'reason.lastClinician',
  typo: 'reason.codeTypo',
});

/** The message of one validation reason; null, empty or unknown reasons read "Invalid value.". */
export function reasonMessage(translator: Translator, reason: string | null | undefined): string {
  if (typeof reason === 'string' && reason !== '' && Object.prototype.hasOwnProperty.call(reasonKeys, reason)) {
    return translator.t(reasonKeys[reason] as TranslationKey);
  }
  return translator.t('reason.invalid');
}
