import { useCallback, useEffect, useMemo, useState } from 'react';
import { backendApi, normalizeCommandError } from '../api/client';
import type { SessionInfo, Settings, VaultStatus } from '../api/types';
import { ToastProvider } from '../components/Toast';
import { useActivityReporter } from '../components/useActivityReporter';
import { TranslatorProvider } from '../i18n';
import { AppShell } from '../screens/AppShell';
import { SetupScreen } from '../screens/SetupScreen';
import { SignInScreen } from '../screens/SignInScreen';
import { START_RETRY_MS, type AppPhase, type SignInNotice } from './phase';
import { SessionProvider, type SessionContextValue } from './session';
import { DEFAULT_SETTINGS, SettingsProvider } from './settings';
import { FatalScreen, StartingScreen } from './StartScreens';

/**
 * The top of the page. Every load asks the back end whether a vault exists,
 * whether a session is open and which settings hold, then shows setup,
 * sign-in or the application.
 */
export function AppRoot() {
  const [phase, setPhase] = useState<AppPhase>({ name: 'starting' });
  const [notice, setNotice] = useState<SignInNotice>(null);
  const [attempt, setAttempt] = useState(0);
  const [settings, setSettings] = useState<Settings>(DEFAULT_SETTINGS);

  useEffect(() => {
    let current = true;
    let retry: ReturnType<typeof setTimeout> | undefined;
    let failed = false;
    let status: VaultStatus | undefined;
    let session: SessionInfo | null | undefined;
    let settingsSettled = false;

    const fail = (failure: unknown) => {
      if (!current || failed) return;
      failed = true;
      const { code } = normalizeCommandError(failure);
      if (code === 'in_use') {
        setPhase({ name: 'starting', updating: true });
        retry = setTimeout(() => {
          retry = undefined;
          if (current) setAttempt((n) => n + 1);
        }, START_RETRY_MS);
      } else {
        setPhase({ name: 'fatal', code });
      }
    };

    const decide = () => {
      if (!current || failed || status === undefined || session === undefined || !settingsSettled) {
        return;
      }
      if (session) setPhase({ name: 'app', session });
      else if (status.exists) setPhase({ name: 'login', status });
      else setPhase({ name: 'setup' });
    };

    const readSettings = () => {
      backendApi.getSettings().then(
        (read) => {
          if (!current) return;
          setSettings(read);
          settingsSettled = true;
          decide();
        },
        () => {
          if (!current) return;
          settingsSettled = true;
          decide();
        },
      );
    };

    backendApi.vaultStatus().then(
      (read) => {
        if (!current) return;
        status = read;
        readSettings();
        decide();
      },
      (failure: unknown) => {
        if (!current) return;
        readSettings();
        fail(failure);
      },
    );
    backendApi.session().then((read) => {
      if (!current) return;
      session = read ?? null;
      decide();
    }, fail);

    return () => {
      current = false;
      if (retry !== undefined) clearTimeout(retry);
    };
  }, [attempt]);

  const restartApp = useCallback((next: SignInNotice) => {
    setNotice(next);
    setPhase({ name: 'starting' });
    setAttempt((n) => n + 1);
  }, []);

  const save = useCallback(async (next: Settings) => {
    const stored = await backendApi.saveSettings(next);
    setSettings(stored);
    return stored;
  }, []);

  const onUnlocked = useCallback((session: SessionInfo) => {
    setNotice(null);
    setPhase((p) => (p.name === 'login' ? { name: 'app', session } : p));
  }, []);

  const restart = useCallback(() => restartApp(null), [restartApp]);
  const restored = useCallback(() => restartApp('restored'), [restartApp]);

  const lock = useCallback(() => {
    backendApi.lock().then(restart, restart);
  }, [restart]);
  const sessionLost = useCallback(() => restartApp('locked'), [restartApp]);
  const update = useCallback((session: SessionInfo) => {
    setPhase((p) => (p.name === 'app' ? { name: 'app', session } : p));
  }, []);

  const refreshAlerts = useCallback(() => {
    backendApi.session().then(
      (read) => {
        if (read) update(read);
      },
      () => undefined,
    );
  }, [update]);

  const openSession = phase.name === 'app' ? phase.session : null;
  const sessionValue = useMemo<SessionContextValue | null>(
    () => (openSession ? { session: openSession, lock, sessionLost, update, refreshAlerts } : null),
    [openSession, lock, sessionLost, update, refreshAlerts],
  );

  useActivityReporter(phase.name === 'app');

  let screen;
  switch (phase.name) {
    case 'starting':
      screen = <StartingScreen updating={phase.updating ?? false} />;
      break;
    case 'fatal':
      screen = <FatalScreen code={phase.code} onRetry={restart} />;
      break;
    case 'setup':
      screen = <SetupScreen onCreated={restart} onRestored={restored} />;
      break;
    case 'login':
      screen = <SignInScreen status={phase.status} notice={notice} onUnlocked={onUnlocked} onRestored={restored} />;
      break;
    case 'app':
      screen = sessionValue && (
        <SessionProvider value={sessionValue}>
          <AppShell />
        </SessionProvider>
      );
      break;
  }

  return (
    <SettingsProvider settings={settings} save={save}>
      <TranslatorProvider language={settings.language}>
        <ToastProvider>{screen}</ToastProvider>
      </TranslatorProvider>
    </SettingsProvider>
  );
}
