import { createContext, useContext, useLayoutEffect, useMemo, type ReactNode } from 'react';
import type { Settings } from '../api/types';

export const DEFAULT_SETTINGS: Settings = Object.freeze({
  language: 'uk',
  theme: 'system',
  autoLockMinutes: 5,
  contentProtection: true,
});

export interface SettingsContextValue {
  settings: Settings;
  /** Stores the whole settings object; resolves with what the back end kept. */
  save: (settings: Settings) => Promise<Settings>;
}

const SettingsContext = createContext<SettingsContextValue>({
  settings: DEFAULT_SETTINGS,
  save: (settings) => Promise.resolve(settings),
});

/** Puts the language and the theme on the document's root element. */
export function applySettingsToDocument(settings: Pick<Settings, 'language' | 'theme'>): void {
  const root = document.documentElement;
  root.setAttribute('lang', settings.language);
  if (settings.theme === 'light' || settings.theme === 'dark') {
    root.setAttribute('data-theme', settings.theme);
  } else {
    root.removeAttribute('data-theme');
  }
}

export function SettingsProvider({ settings, save, children }: SettingsContextValue & { children?: ReactNode }) {
  const { language, theme } = settings;
  useLayoutEffect(() => {
    applySettingsToDocument({ language, theme });
  }, [language, theme]);
  const value = useMemo(() => ({ settings, save }), [settings, save]);
  return <SettingsContext.Provider value={value}>{children}</SettingsContext.Provider>;
}

export function useSettings(): SettingsContextValue {
  return useContext(SettingsContext);
}
