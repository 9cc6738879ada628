import { act, render } from '@testing-library/react';
import type { ReactElement, ReactNode } from 'react';
import { vi } from 'vitest';
import type { Language, SessionInfo, Settings } from '../api/types';
import { SessionProvider, type SessionContextValue } from '../app/session';
import { DEFAULT_SETTINGS, SettingsProvider } from '../app/settings';
import { ToastProvider } from '../components/Toast';
import { TranslatorProvider } from '../i18n';
import { SESSION } from './fixtures';

/** Lets pending promise callbacks run. */
export const flush = () =>
  act(async () => {
    for (let i = 0; i < 8; i++) await Promise.resolve();
  });

export interface ScreenOptions {
  language?: Language;
  /** With a session, the screen is rendered inside a session context. */
  session?: SessionInfo | null;
  context?: Partial<SessionContextValue>;
}

/** Renders a screen with the providers the root gives it; returns the session callbacks. */
export function renderScreen(ui: ReactElement, options: ScreenOptions = {}) {
  const language = options.language ?? 'en';
  const session = options.session === undefined ? SESSION : options.session;
  const value: SessionContextValue = {
    session: session ?? SESSION,
    lock: vi.fn(),
    sessionLost: vi.fn(),
    update: vi.fn(),
    refreshAlerts: vi.fn(),
    ...options.context,
  };
  let current = language;
  let shown = ui;
  const save = vi.fn((next: Settings) => Promise.resolve(next));
  const wrap = (node: ReactNode) => (
    <SettingsProvider settings={{ ...DEFAULT_SETTINGS, language: current }} save={save}>
      <TranslatorProvider language={current}>
        <ToastProvider>{session ? <SessionProvider value={value}>{node}</SessionProvider> : node}</ToastProvider>
      </TranslatorProvider>
    </SettingsProvider>
  );
  const utils = render(wrap(ui));
  const rerender = (next: ReactElement) => {
    shown = next;
    utils.rerender(wrap(next));
  };
  /** Puts another language in force, as the root does once saved settings arrive. */
  const setLanguage = (next: Language) => {
    current = next;
    utils.rerender(wrap(shown));
  };
  return { ...utils, context: value, save, rerender, setLanguage };
}
