import { hasKey, type Translator } from '../i18n';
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
