import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import type { SessionInfo } from '../api/types';
import { useToast } from '../components/Toast';
import { installBridge, removeBridge } from '../test/bridge';
import { EN_DARK, SESSION, VAULT } from '../test/fixtures';
import type { SignInScreenProps } from '../screens/SignInScreen';
import { AppRoot } from './AppRoot';
import { useSession } from './session';

// Stand-ins for the phase screens that drive the root's operations directly.
vi.mock('../screens/AppShell', () => ({
  AppShell: function Probe() {
    const { session, sessionLost, update, refreshAlerts } = useSession();
    const toast = useToast();
    return (
      <div>
        <p>signed in: {session.user.displayName}</p>
        <button type="button" onClick={sessionLost}>
          lost
        </button>
        <button
          type="button"
          onClick={() => update({ ...session, pendingGrants: 3, user: { ...session.user, displayName: 'Renamed' } })}
        >
          update
        </button>
        <p>alerts: {session.alerts.map((a) => a.code).join(',')}</p>
        <button type="button" onClick={() => refreshAlerts?.()}>
          refresh
        </button>
        <button type="button" onClick={() => toast('info', 'kept across phases')}>
          toast
        </button>
      </div>
    );
  },
}));
vi.mock('../screens/SignInScreen', () => ({
  SignInScreen: function Probe({ notice, onUnlocked }: SignInScreenProps) {
    return (
      <div>
        <h1>sign-in</h1>
        <p>notice: {String(notice)}</p>
        <button type="button" onClick={() => onUnlocked(UNLOCKED)}>
          unlock
        </button>
      </div>
    );
  },
}));

const UNLOCKED: SessionInfo = { ...SESSION, user: { ...SESSION.user, displayName: 'Just Unlocked' } };

const flush = () =>
  act(async () => {
    for (let i = 0; i < 5; i++) await Promise.resolve();
  });

afterEach(() => {
  cleanup();
  removeBridge();
});

function start(sessionOpen: boolean) {
  let open = sessionOpen;
  const bridge = installBridge({
    vault_status: () => VAULT,
    session: () => (open ? SESSION : null),
    get_settings: () => EN_DARK,
    touch: () => null,
  });
  render(<AppRoot />);
  return { bridge, close: () => (open = false) };
}

describe('AppRoot phases', () => {
  it('sessionLost returns to sign-in with the notice locked, after a fresh start', async () => {
    const { bridge, close } = start(true);
    await flush();
    expect(screen.getByText(/signed in: Olena Kovalenko/)).toBeTruthy();
    close();
    fireEvent.click(screen.getByRole('button', { name: 'lost' }));
    await flush();
    expect(bridge.count('vault_status')).toBe(2);
    expect(bridge.count('session')).toBe(2);
    expect(screen.getByText('notice: locked')).toBeTruthy();
  });

  it('update replaces the session and stays in the application without calling anything', async () => {
    const { bridge } = start(true);
    await flush();
    const calls = bridge.calls.length;
    fireEvent.click(screen.getByRole('button', { name: 'update' }));
    await flush();
    expect(screen.getByText(/signed in: Renamed/)).toBeTruthy();
    expect(bridge.calls.length).toBe(calls);
  });

  it('refreshAlerts reads the session again and shows the alerts it now holds, staying in the application', async () => {
    let alerts: SessionInfo['alerts'] = [];
    const bridge = installBridge({
      vault_status: () => VAULT,
      session: () => ({ ...SESSION, alerts }),
      get_settings: () => EN_DARK,
      touch: () => null,
    });
    render(<AppRoot />);
    await flush();
    expect(screen.getByText('alerts:')).toBeTruthy();
    alerts = [{ code: 'vault_file_damaged', detail: 'The vault file is damaged.' }];
    fireEvent.click(screen.getByRole('button', { name: 'refresh' }));
    await flush();
    expect(screen.getByText('alerts: vault_file_damaged')).toBeTruthy();
    expect(bridge.count('session')).toBe(2);
    expect(bridge.count('vault_status')).toBe(1);
  });

  it('a toast outlives the change of phase', async () => {
    const { close } = start(true);
    await flush();
    fireEvent.click(screen.getByRole('button', { name: 'toast' }));
    close();
    fireEvent.click(screen.getByRole('button', { name: 'lost' }));
    await flush();
    expect(screen.getByRole('heading', { name: 'sign-in' })).toBeTruthy();
    expect(document.querySelector('.toast-region')!.textContent).toContain('kept across phases');
  });

  it('onUnlocked opens the application with the session of the unlock, without a new start', async () => {
    const { bridge, close } = start(true);
    await flush();
    close();
    fireEvent.click(screen.getByRole('button', { name: 'lost' }));
    await flush();
    expect(screen.getByText('notice: locked')).toBeTruthy();
    fireEvent.click(screen.getByRole('button', { name: 'unlock' }));
    await flush();
    expect(screen.getByText(/signed in: Just Unlocked/)).toBeTruthy();
    // No new start: the unlock's own session is shown.
    expect(bridge.count('vault_status')).toBe(2);
    expect(bridge.count('session')).toBe(2);
  });
});
