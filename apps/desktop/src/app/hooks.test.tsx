import { act, cleanup, fireEvent, render, renderHook, screen } from '@testing-library/react';
import { useState, type ReactNode } from 'react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import type { Settings } from '../api/types';
import { ToastProvider } from '../components/Toast';
import { TranslatorProvider } from '../i18n';
import { commandError, deferred, type Deferred } from '../test/bridge';
import { SESSION } from '../test/fixtures';
import { LanguageSwitch } from './LanguageSwitch';
import { SessionProvider, useOptionalSession, useSession, type SessionContextValue } from './session';
import { DEFAULT_SETTINGS, SettingsProvider, useSettings } from './settings';
import { useCommandResource } from './useCommandResource';
import { useNow } from './useNow';

afterEach(() => {
  cleanup();
  vi.useRealTimers();
});

const flush = () =>
  act(async () => {
    for (let i = 0; i < 5; i++) await Promise.resolve();
  });

function sessionValue(overrides: Partial<SessionContextValue> = {}): SessionContextValue {
  return { session: SESSION, lock: vi.fn(), sessionLost: vi.fn(), update: vi.fn(), ...overrides };
}

describe('useCommandResource', () => {
  it('makes no call for a null key and stays loading', () => {
    const fetch = vi.fn(() => Promise.resolve(1));
    const { result } = renderHook(() => useCommandResource(null, fetch));
    expect(fetch).not.toHaveBeenCalled();
    expect(result.current.status).toBe('loading');
  });

  it('calls once per key; a new fetch function under the same key starts nothing', async () => {
    const fetch = vi.fn(() => Promise.resolve('data'));
    const { result, rerender } = renderHook(({ f }) => useCommandResource('staff', f), {
      initialProps: { f: fetch },
    });
    await flush();
    expect(result.current).toMatchObject({ status: 'ready', data: 'data' });
    const other = vi.fn(() => Promise.resolve('other'));
    rerender({ f: other });
    await flush();
    expect(fetch).toHaveBeenCalledTimes(1);
    expect(other).not.toHaveBeenCalled();
  });

  it("never shows the old key's answer after the key changed", async () => {
    const answers: Record<string, Deferred<string>> = { a: deferred(), b: deferred() };
    const { result, rerender } = renderHook(({ k }) => useCommandResource(k, () => answers[k]!.promise), {
      initialProps: { k: 'a' },
    });
    rerender({ k: 'b' });
    answers.a!.resolve('from a');
    await flush();
    expect(result.current.status).toBe('loading');
    answers.b!.resolve('from b');
    await flush();
    expect(result.current).toMatchObject({ status: 'ready', data: 'from b' });
  });

  it('is loading again after reload until the new answer arrives', async () => {
    let next = deferred<number>();
    const { result } = renderHook(() => useCommandResource('backups', () => next.promise));
    next.resolve(1);
    await flush();
    expect(result.current).toMatchObject({ status: 'ready', data: 1 });
    next = deferred<number>();
    act(() => result.current.reload());
    expect(result.current.status).toBe('loading');
    next.resolve(2);
    await flush();
    expect(result.current).toMatchObject({ status: 'ready', data: 2 });
  });

  it('does not show a result kept from an earlier visit of the same key', async () => {
    const answers = [deferred<string>(), deferred<string>(), deferred<string>()];
    let n = 0;
    const { result, rerender } = renderHook(({ k }) => useCommandResource(k, () => answers[n++]!.promise), {
      initialProps: { k: 'a' },
    });
    answers[0]!.resolve('a, first');
    await flush();
    rerender({ k: 'b' });
    rerender({ k: 'a' });
    expect(result.current.status).toBe('loading');
    answers[2]!.resolve('a, second');
    await flush();
    expect(result.current).toMatchObject({ status: 'ready', data: 'a, second' });
  });

  it.each([
    [commandError('forbidden'), { code: 'forbidden', field: null, reason: null, retryAfterSecs: null }, 0],
    ['Command list_staff not found', { code: 'unknown' }, 0],
    [commandError('locked'), { code: 'locked', field: null, reason: null, retryAfterSecs: null }, 1],
  ])('stores the normalised failure %j; locked ends the session view', async (failure, stored, lost) => {
    const value = sessionValue();
    const wrapper = ({ children }: { children?: ReactNode }) => (
      <SessionProvider value={value}>{children}</SessionProvider>
    );
    const { result } = renderHook(() => useCommandResource('staff', () => Promise.reject(failure)), { wrapper });
    await flush();
    expect(result.current).toMatchObject({ status: 'error', error: stored });
    expect(value.sessionLost).toHaveBeenCalledTimes(lost);
  });

  it('drops an answer that arrives after the component went away', async () => {
    const answer = deferred<number>();
    const value = sessionValue();
    const wrapper = ({ children }: { children?: ReactNode }) => (
      <SessionProvider value={value}>{children}</SessionProvider>
    );
    const { unmount } = renderHook(() => useCommandResource('x', () => answer.promise), { wrapper });
    unmount();
    answer.reject(commandError('locked'));
    await flush();
    expect(value.sessionLost).not.toHaveBeenCalled();
  });
});

describe('useNow', () => {
  it('renews the time at its interval and stops when it goes', () => {
    vi.useFakeTimers();
    vi.setSystemTime(new Date('2026-03-01T10:00:00Z'));
    const { result, rerender, unmount } = renderHook(({ ms }) => useNow(ms), {
      initialProps: { ms: undefined as number | undefined },
    });
    const start = result.current.getTime();
    act(() => vi.advanceTimersByTime(14_999));
    expect(result.current.getTime()).toBe(start);
    act(() => vi.advanceTimersByTime(1));
    expect(result.current.getTime()).toBe(start + 15_000);
    rerender({ ms: 60_000 });
    act(() => vi.advanceTimersByTime(59_999));
    expect(result.current.getTime()).toBe(start + 15_000);
    act(() => vi.advanceTimersByTime(1));
    expect(result.current.getTime()).toBe(start + 75_000);
    unmount();
    expect(vi.getTimerCount()).toBe(0);
  });
});

describe('session and settings contexts', () => {
  it('useSession fails outside a provider; useOptionalSession gives null', () => {
    vi.spyOn(console, 'error').mockImplementation(() => {});
    // React reports the thrown render error to the window as well; keep it quiet.
    const quiet = (event: ErrorEvent) => event.preventDefault();
    window.addEventListener('error', quiet);
    try {
      expect(() => renderHook(() => useSession())).toThrow('useSession() needs a SessionProvider');
    } finally {
      window.removeEventListener('error', quiet);
    }
    expect(renderHook(() => useOptionalSession()).result.current).toBeNull();
  });

  it('without a provider the settings are the defaults and save calls nothing', async () => {
    const { result } = renderHook(() => useSettings());
    expect(result.current.settings).toEqual({
      language: 'uk',
      theme: 'system',
      autoLockMinutes: 5,
      contentProtection: true,
    });
    const next: Settings = { ...DEFAULT_SETTINGS, theme: 'light' };
    await expect(result.current.save(next)).resolves.toBe(next);
  });

  it.each([
    ['dark', 'dark'],
    ['light', 'light'],
    ['system', null],
  ] as const)('theme %s puts data-theme %s on the root element', (theme, attribute) => {
    document.documentElement.setAttribute('data-theme', 'dark');
    render(<SettingsProvider settings={{ ...DEFAULT_SETTINGS, language: 'en', theme }} save={vi.fn()} />);
    expect(document.documentElement.getAttribute('data-theme')).toBe(attribute);
    expect(document.documentElement.getAttribute('lang')).toBe('en');
  });
});

describe('LanguageSwitch', () => {
  function Harness({ save }: { save: (s: Settings) => Promise<Settings> }) {
    const [settings, setSettings] = useState<Settings>(DEFAULT_SETTINGS);
    const wrapped = async (s: Settings) => {
      const stored = await save(s);
      setSettings(stored);
      return stored;
    };
    return (
      <SettingsProvider settings={settings} save={wrapped}>
        <TranslatorProvider language={settings.language}>
          <ToastProvider>
            <LanguageSwitch />
          </ToastProvider>
        </TranslatorProvider>
      </SettingsProvider>
    );
  }

  it('offers both languages, pressed for the current one; its own makes no call', async () => {
    const save = vi.fn((s: Settings) => Promise.resolve(s));
    render(<Harness save={save} />);
    const group = screen.getByRole('group');
    const buttons = Array.from(group.querySelectorAll('button'));
    expect(buttons.map((b) => [b.textContent, b.lang, b.getAttribute('aria-pressed'), b.type])).toEqual([
      ['Українська', 'uk', 'true', 'button'],
      ['English', 'en', 'false', 'button'],
    ]);
    fireEvent.click(buttons[0]!);
    expect(save).not.toHaveBeenCalled();
    fireEvent.click(buttons[1]!);
    await flush();
    expect(save).toHaveBeenCalledWith({ ...DEFAULT_SETTINGS, language: 'en' });
    expect(screen.getByRole('button', { name: 'English' }).getAttribute('aria-pressed')).toBe('true');
    expect(group.getAttribute('aria-label')).toBe('Language');
  });

  it('keeps the language and shows an error toast when saving fails', async () => {
    const save = vi.fn(() => Promise.reject(commandError('storage')));
    render(<Harness save={save} />);
    fireEvent.click(screen.getByRole('button', { name: 'English' }));
    await flush();
    expect(screen.getByRole('button', { name: 'Українська' }).getAttribute('aria-pressed')).toBe('true');
    expect(document.querySelector('.toast.toast-error')!.textContent).toContain('Помилка сховища. (код: storage)');
  });
});
