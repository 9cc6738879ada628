import { afterEach, describe, expect, it } from 'vitest';
import { getTranslator } from '../i18n';
import { commandError, installBridge, removeBridge } from '../test/bridge';
import {
  backendApi,
  errorMessage,
  invokeCommand,
  isCommandError,
  normalizeCommandError,
  reasonKeys,
  reasonMessage,
} from './client';
import type { Settings } from './types';

afterEach(removeBridge);

describe('invokeCommand', () => {
  it('hands the call to the bridge and returns its result unchanged', async () => {
    const result = { exists: true, demo: false, demoAccounts: [] };
    const bridge = installBridge({ vault_status: () => result });
    await expect(invokeCommand('vault_status')).resolves.toBe(result);
    expect(bridge.invoke).toHaveBeenCalledWith('vault_status', {}, undefined);
  });

  it('rejects with exactly what the command failed with', async () => {
    const failure = commandError('throttled', { retryAfterSecs: 30 });
    installBridge({
      unlock: () => {
        throw failure;
      },
    });
    await expect(invokeCommand('unlock', { username: 'a' })).rejects.toBe(failure);
    await expect(invokeCommand('session')).rejects.toBe('Command session not found');
  });

  it('rejects, rather than throwing synchronously, when the bridge is missing', async () => {
    removeBridge();
    const call = invokeCommand('session');
    await expect(call).rejects.toBeInstanceOf(Error);
    await expect(invokeCommand('session').catch(normalizeCommandError)).resolves.toEqual({
      code: 'unknown',
    });
  });
});

describe('backendApi', () => {
  it('sends each method under its command name with its argument keys', async () => {
    const bridge = installBridge({
      vault_status: () => null,
      session: () => null,
      get_settings: () => null,
      save_settings: (args) => args.settings,
      lock: () => null,
      touch: () => null,
      app_info: () => null,
    });
    const settings: Settings = { language: 'en', theme: 'dark', autoLockMinutes: 7, contentProtection: false };
    await backendApi.vaultStatus();
    await backendApi.session();
    await backendApi.getSettings();
    await expect(backendApi.saveSettings(settings)).resolves.toBe(settings);
    await backendApi.lock();
    await backendApi.touch();
    await backendApi.appInfo();
    expect(bridge.calls).toEqual([
      { command: 'vault_status', args: {} },
      { command: 'session', args: {} },
      { command: 'get_settings', args: {} },
      { command: 'save_settings', args: { settings } },
      { command: 'lock', args: {} },
      { command: 'touch', args: {} },
      { command: 'app_info', args: {} },
    ]);
  });
});

describe('normalizeCommandError', () => {
  const keptAsIs = [
    commandError('invalid', { field: 'username', reason: 'already taken' }),
    { code: 'locked' },
    { code: '', extra: 1 },
  ];
  it.each(keptAsIs)('keeps a command error with all its keys: %j', (value) => {
    expect(isCommandError(value)).toBe(true);
    expect(normalizeCommandError(value)).toBe(value);
  });

  const unknown: unknown[] = [
    'Command vault_status not found',
    'Command unlock not allowed by ACL',
    null,
    undefined,
    42,
    { code: 7 },
    { message: 'boom' },
    new Error('framework failure'),
  ];
  it.each(unknown)('turns %j into code "unknown"', (value) => {
    expect(isCommandError(value)).toBe(false);
    expect(normalizeCommandError(value)).toEqual({ code: 'unknown' });
  });
});

describe('errorMessage', () => {
  const cases: Array<[string, unknown, string]> = [
    ['en', commandError('not_found'), 'Not found. (code: not_found)'],
    ['uk', commandError('not_found'), 'Не знайдено. (код: not_found)'],
    ['en', commandError('invalid', { field: 'username', reason: 'already taken' }), 'Check the entered data. (code: invalid)'],
    ['en', commandError('rng_unavailable'), 'Unknown error. (code: rng_unavailable)'],
    ['en', 'Command vault_status not found', 'Unknown error. (code: unknown)'],
    ['uk', { code: 3 }, 'Невідома помилка. (код: unknown)'],
  ];
  it.each(cases)('in %s, %j reads "%s"', (lang, failure, text) => {
    expect(errorMessage(getTranslator(lang as 'uk' | 'en'), failure)).toBe(text);
  });
});

describe('reasonMessage', () => {
  const cases: Array<['uk' | 'en', string | null | undefined, string]> = [
    ['en', 'already taken', 'This username is taken.'],
    ['uk', 'already taken', 'Таке ім\'я користувача вже є.'],
    // ASCII hyphens from the back end, en dashes in the text shown.
    ['en', "3-32 characters: a-z first, then a-z, 0-9, '.', '_' or '-'", "3–32 characters: a–z first, then a–z, 0–9, '.', '_' or '-'."],
    ['en', 'outside the plausible range', 'Value outside the plausible range.'],
    ['en', 'out of range', 'Value outside the plausible range.'],
    ['en', 'bidirectional control character', 'Contains control characters.'],
    ['en', 'does not match the code', "The unit doesn't match the measurement."],
    ['en', 'does not match the catalog', 'Unknown code.'],
    ['en', 'typo', 'The code has a typo: check its characters.'],
    ['en', 'at least 10 characters', 'At least 10 characters.'],
    // Matched exactly: case, spacing and unknown texts fall back.
    ['en', 'Required', 'Invalid value.'],
    ['en', 'required ', 'Invalid value.'],
    ['en', 'no such reason', 'Invalid value.'],
    ['en', 'toString', 'Invalid value.'],
    ['en', '__proto__', 'Invalid value.'],
    ['en', '', 'Invalid value.'],
    ['en', null, 'Invalid value.'],
    ['uk', undefined, 'Недопустиме значення.'],
  ];
  it.each(cases)('in %s, %j reads "%s"', (lang, reason, text) => {
    expect(reasonMessage(getTranslator(lang), reason)).toBe(text);
  });

  it('maps the 29 reason texts onto 24 reason keys, each with a text', () => {
    const keys = Object.values(reasonKeys);
    expect(keys).toHaveLength(29);
    expect(new Set(keys).size).toBe(24);
    for (const key of keys) expect(getTranslator('en').t(key)).not.toBe('');
  });
});
