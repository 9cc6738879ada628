import { act, cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import type { Settings } from '../api/types';
import { commandError, deferred, installBridge, removeBridge } from '../test/bridge';
import { EN_DARK, NO_VAULT, SESSION, VAULT } from '../test/fixtures';
import { Icon } from '../components/Icon';
import { AppRoot } from './AppRoot';
import { START_RETRY_MS } from './phase';

const flush = () =>
  act(async () => {
    for (let i = 0; i < 5; i++) await Promise.resolve();
  });

const startingText = () => document.querySelector('.centered [role="status"]')?.textContent;

function fail(code: string) {
  return () => {
    throw commandError(code);
  };
}

beforeEach(() => {
  document.documentElement.setAttribute('lang', 'uk');
  document.documentElement.removeAttribute('data-theme');
});

afterEach(() => {
  cleanup();
  vi.useRealTimers();
  removeBridge();
});

describe('AppRoot start', () => {
  const phases: Array<[string, Record<string, () => unknown>, string]> = [
    ['no vault: setup', { vault_status: () => NO_VAULT, session: () => null }, 'Welcome to Halvorium'],
    ['a vault, no session: sign-in', { vault_status: () => VAULT, session: () => null }, 'Sign in'],
    [
      'a session already open: the application',
      { vault_status: () => VAULT, session: () => SESSION },
      'Olena Kovalenko',
    ],
    [
      'already open elsewhere',
      { vault_status: fail('already_open'), session: () => null },
      'Halvorium is already open',
    ],
    [
      'restore interrupted',
      { vault_status: () => VAULT, session: fail('restore_interrupted') },
      "A restore wasn't finished",
    ],
    ['storage failure', { vault_status: fail('storage'), session: () => null }, 'Error code: storage.'],
  ];
  it.each(phases)('%s', async (_name, handlers, text) => {
    installBridge({ get_settings: () => EN_DARK, ...handlers });
    render(<AppRoot />);
    await flush();
    expect(document.body.textContent).toContain(text);
  });

  it.each(phases)('%s: the screen lies in the one main landmark', async (_name, handlers) => {
    installBridge({ get_settings: () => EN_DARK, ...handlers });
    render(<AppRoot />);
    await flush();
    const [main, ...more] = screen.getAllByRole('main');
    expect(more).toHaveLength(0);
    expect(main!.contains(screen.getByRole('heading', { level: 1 }))).toBe(true);
  });

  it('the starting screen lies in the main landmark', () => {
    installBridge({ vault_status: () => new Promise(() => {}), session: () => null });
    render(<AppRoot />);
    expect(screen.getByRole('main').querySelector('[role="status"]')!.textContent).toBe('Запуск…');
  });

  it.each([
    ['already_open', 'lock'],
    ['restore_interrupted', 'alertOctagon'],
    ['integrity', 'alertOctagon'],
  ] as const)('the fatal heading for %s carries the icon %s', async (code, icon) => {
    installBridge({ vault_status: fail(code), session: () => null, get_settings: () => EN_DARK });
    render(<AppRoot />);
    await flush();
    const drawn = screen.getByRole('heading', { level: 1 }).querySelector('svg')!.outerHTML;
    const expected = render(<Icon name={icon} />).container.innerHTML;
    expect(drawn).toBe(expected);
  });

  it('calls vault_status and session at once, and get_settings only after vault_status', async () => {
    const status = deferred();
    const bridge = installBridge({
      vault_status: () => status.promise,
      session: () => null,
      get_settings: () => EN_DARK,
    });
    render(<AppRoot />);
    await flush();
    expect(bridge.calls.map((c) => c.command)).toEqual(['vault_status', 'session']);
    expect(startingText()).toBe('Запуск…');
    status.resolve(VAULT);
    await flush();
    // Then the sign-in screen asks for app_info.
    expect(bridge.calls.map((c) => c.command).slice(0, 3)).toEqual(['vault_status', 'session', 'get_settings']);
  });

  it('applies the saved settings before the first screen appears', async () => {
    const settings = deferred<Settings>();
    installBridge({ vault_status: () => VAULT, session: () => null, get_settings: () => settings.promise });
    render(<AppRoot />);
    await flush();
    // Until get_settings settles, the phase is not chosen.
    expect(screen.queryByRole('heading', { level: 1 })).toBeNull();
    settings.resolve(EN_DARK);
    await flush();
    expect(screen.getByRole('heading', { level: 1 }).textContent).toBe('Sign in');
    expect(document.documentElement.getAttribute('lang')).toBe('en');
    expect(document.documentElement.getAttribute('data-theme')).toBe('dark');
  });

  it('stays Ukrainian with the system theme when get_settings fails', async () => {
    installBridge({ vault_status: () => VAULT, session: () => null, get_settings: fail('storage') });
    render(<AppRoot />);
    await flush();
    expect(screen.getByRole('heading', { level: 1 }).textContent).toBe('Вхід');
    expect(document.documentElement.getAttribute('lang')).toBe('uk');
    expect(document.documentElement.hasAttribute('data-theme')).toBe(false);
  });

  it('shows the fatal screen for the dispatcher answer to an unknown command, and Try again starts over', async () => {
    const bridge = installBridge({});
    render(<AppRoot />);
    await flush();
    const alert = screen.getByRole('alert');
    expect(alert.className).toBe('card card-body stack fatal-card');
    expect(alert.textContent).toContain('Сховище недоступне');
    expect(alert.textContent).toContain('Код помилки: unknown.');
    expect(bridge.count('vault_status')).toBe(1);
    bridge.handlers.vault_status = () => NO_VAULT;
    bridge.handlers.session = () => null;
    fireEvent.click(screen.getByRole('button', { name: 'Спробувати ще раз' }));
    await flush();
    expect(bridge.count('vault_status')).toBe(2);
    expect(screen.getByRole('heading', { level: 1 }).textContent).toBe('Ласкаво просимо до Halvorium');
  });

  it('handles the first failure at once, without waiting for the other calls', async () => {
    const session = deferred();
    installBridge({ vault_status: fail('already_open'), session: () => session.promise, get_settings: () => EN_DARK });
    render(<AppRoot />);
    await flush();
    expect(screen.getByRole('alert').textContent).toContain('Halvorium is already open');
    session.resolve(SESSION);
    await flush();
    expect(screen.getByRole('alert').textContent).toContain('Halvorium is already open');
  });

  it('says an update is being installed and tries again every 3 s until the vault is free', async () => {
    vi.useFakeTimers();
    let busy = 2;
    const bridge = installBridge({
      vault_status: () => {
        if (busy > 0) {
          busy -= 1;
          throw commandError('in_use');
        }
        return VAULT;
      },
      session: () => null,
      get_settings: () => EN_DARK,
    });
    render(<AppRoot />);
    await flush();
    expect(startingText()).toBe('Installing a Halvorium update…');
    await act(async () => vi.advanceTimersByTime(START_RETRY_MS - 1));
    expect(bridge.count('vault_status')).toBe(1);
    await act(async () => vi.advanceTimersByTime(1));
    await flush();
    expect(bridge.count('vault_status')).toBe(2);
    expect(startingText()).toBe('Installing a Halvorium update…');
    await act(async () => vi.advanceTimersByTime(START_RETRY_MS));
    await flush();
    expect(bridge.count('vault_status')).toBe(3);
    expect(screen.getByRole('heading', { level: 1 }).textContent).toBe('Sign in');
    await act(async () => vi.advanceTimersByTime(10 * START_RETRY_MS));
    expect(bridge.count('vault_status')).toBe(3);
  });

  it('cancels a pending retry when the root goes away', async () => {
    vi.useFakeTimers();
    const bridge = installBridge({ vault_status: fail('in_use'), session: () => null });
    const { unmount } = render(<AppRoot />);
    await flush();
    unmount();
    await act(async () => vi.advanceTimersByTime(5 * START_RETRY_MS));
    expect(bridge.count('vault_status')).toBe(1);
  });
});

describe('AppRoot session', () => {
  it('locks, then runs the start sequence again even when lock fails', async () => {
    let open = true;
    const bridge = installBridge({
      vault_status: () => VAULT,
      session: () => (open ? SESSION : null),
      get_settings: () => EN_DARK,
      lock: () => {
        open = false;
        throw commandError('storage');
      },
      touch: () => null,
    });
    render(<AppRoot />);
    await flush();
    fireEvent.click(screen.getByRole('button', { name: 'Lock' }));
    await flush();
    expect(bridge.count('lock')).toBe(1);
    expect(bridge.count('vault_status')).toBe(2);
    expect(screen.getByRole('heading', { level: 1 }).textContent).toBe('Sign in');
    expect(document.body.textContent).not.toContain('The session was locked');
  });

  it('reports activity with touch only while the application is shown', async () => {
    let open = true;
    const bridge = installBridge({
      vault_status: () => VAULT,
      session: () => (open ? SESSION : null),
      get_settings: () => EN_DARK,
      lock: () => {
        open = false;
        return null;
      },
      touch: () => null,
    });
    render(<AppRoot />);
    await flush();
    fireEvent.keyDown(window, { key: 'a' });
    expect(bridge.count('touch')).toBe(1);
    fireEvent.click(screen.getByRole('button', { name: 'Lock' }));
    await flush();
    expect(screen.getByRole('heading', { level: 1 }).textContent).toBe('Sign in');
    vi.spyOn(Date, 'now').mockReturnValue(Date.now() + 60_000);
    fireEvent.keyDown(window, { key: 'a' });
    expect(bridge.count('touch')).toBe(1);
  });
});
