import { cleanup, fireEvent, screen, within } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import type { UpdateStatus } from '../../api/types';
import { commandError, deferred, installBridge, removeBridge } from '../../test/bridge';
import { flush, renderScreen } from '../../test/render';
import { UpdatesPanel } from './UpdatesPanel';

vi.setConfig({ testTimeout: 30_000 });

afterEach(() => {
  cleanup();
  removeBridge();
});

const NEVER_CHECKED: UpdateStatus = {
  version: '1.4.0',
  channel: 'stable',
  autoCheck: true,
  lastCheckedAt: null,
  lastError: null,
  available: null,
  installError: null,
};
const CHECKED = { ...NEVER_CHECKED, lastCheckedAt: '2026-03-01T10:00:00Z' };
const OFFERED: UpdateStatus = {
  ...CHECKED,
  available: { version: '1.5.0', notes: 'Faster search.\nFixes.', date: '2026-02-28T09:00:00Z' },
};

type Handler = (args: Record<string, unknown>) => unknown;

async function show(handlers: Record<string, Handler>, language: 'en' | 'uk' = 'en') {
  const bridge = installBridge(handlers);
  const utils = renderScreen(<UpdatesPanel />, { language });
  await flush();
  return { ...utils, bridge };
}

const panel = () => screen.getByRole('region', { name: 'Halvorium updates' });
const button = (name: string | RegExp) => screen.getByRole('button', { name }) as HTMLButtonElement;

describe('UpdatesPanel status', () => {
  it('shows a status never checked: no up-to-date line and no release', async () => {
    await show({ update_status: () => NEVER_CHECKED });
    const text = panel().textContent!;
    expect(text).toContain('Installed version1.4.0');
    expect(text).toContain('Last checkedNot checked yet');
    expect(text).not.toContain('No newer version');
    expect(screen.queryByRole('button', { name: 'Install and restart…' })).toBeNull();
  });

  it('warns of a failed last check with the code, without the up-to-date line', async () => {
    await show({ update_status: () => ({ ...CHECKED, lastError: 'offline' }) });
    const warning = panel().querySelector('.alert-inline.warning')!;
    expect(warning.textContent).toMatch(/^The last check failed: .*\(code: offline\)$/);
    expect(panel().textContent).not.toContain('No newer version');
  });

  it('shows an install that failed after the sign-out', async () => {
    await show({ update_status: () => ({ ...CHECKED, installError: 'update_signature' }) });
    expect(screen.getByRole('alert').textContent).toMatch(
      /^The update wasn't installed: .*\(code: update_signature\)$/,
    );
    expect(panel().textContent).toContain('No newer version is offered on this channel.');
  });

  it('shows an offered release with its date and its notes as plain text', async () => {
    const hostile = '<script>window.__pwned=1</script><img src=x onerror=alert(1)>\nline two';
    await show({ update_status: () => ({ ...OFFERED, available: { ...OFFERED.available!, notes: hostile } }) });
    const card = panel().querySelector('.update-card')!;
    expect(card.querySelector('h3')!.textContent).toBe('Version 1.5.0 is available');
    expect(card.textContent).toContain('Published ');
    expect(card.textContent).toContain('Release notes, from the download site:');
    const notes = card.querySelector('.release-notes')!;
    expect(notes.textContent).toBe(hostile);
    expect(notes.children).toHaveLength(0);
    expect(card.querySelector('script, img')).toBeNull();
  });

  it('shows a release without notes and date as its title and the install button only', async () => {
    await show({ update_status: () => ({ ...CHECKED, available: { version: '2.0.0', notes: null, date: null } }) });
    const card = panel().querySelector('.update-card')!;
    expect(card.querySelectorAll('p')).toHaveLength(0);
    expect(within(card as HTMLElement).getByRole('button').textContent).toBe('Install and restart…');
  });

  it('reads in Ukrainian', async () => {
    await show({ update_status: () => OFFERED }, 'uk');
    expect(screen.getByRole('region', { name: 'Оновлення Halvorium' })).toBeTruthy();
    expect(document.querySelector('.update-card h3')!.textContent).toBe('Доступна версія 1.5.0');
  });
});

describe('UpdatesPanel check and settings', () => {
  it('checks now and loads the status again; a failure shows under the button', async () => {
    const statuses = [NEVER_CHECKED, CHECKED];
    const answer = deferred();
    const { bridge } = await show({ update_status: () => statuses.shift(), check_for_update: () => answer.promise });
    fireEvent.click(button('Check now'));
    expect(button('Checking…').disabled).toBe(true);
    answer.resolve(CHECKED);
    await flush();
    expect(bridge.count('update_status')).toBe(2);
    expect(panel().textContent).toContain('No newer version is offered on this channel.');

    bridge.handlers.check_for_update = () => {
      throw commandError('busy');
    };
    fireEvent.click(button('Check now'));
    await flush();
    expect(screen.getByRole('alert').textContent).toMatch(/\(code: busy\)$/);
    expect(button('Check now').disabled).toBe(false);
  });

  it('enables Save only for a real change, saves it and rebuilds from the stored values', async () => {
    const stored = { ...CHECKED, autoCheck: false };
    const statuses = [CHECKED, stored];
    const { bridge } = await show({ update_status: () => statuses.shift(), set_update_settings: () => stored });
    const select = screen.getByLabelText('Channel') as HTMLSelectElement;
    expect(Array.from(select.options).map((o) => o.textContent)).toEqual(['Stable', 'Beta', 'Alpha']);
    expect(button('Save').disabled).toBe(true);
    fireEvent.change(select, { target: { value: 'beta' } });
    expect(button('Save').disabled).toBe(false);
    fireEvent.change(select, { target: { value: 'stable' } });
    expect(button('Save').disabled).toBe(true);

    const daily = screen.getByLabelText('Check daily') as HTMLInputElement;
    fireEvent.click(daily);
    expect(button('Save').disabled).toBe(false);
    fireEvent.click(button('Save'));
    await flush();
    expect(bridge.calls.find((c) => c.command === 'set_update_settings')!.args).toEqual({
      settings: { channel: 'stable', autoCheck: false },
    });
    expect(screen.getByText('Update settings saved.')).toBeTruthy();
    expect((screen.getByLabelText('Check daily') as HTMLInputElement).checked).toBe(false);
    expect(button('Save').disabled).toBe(true);
  });

  it('keeps the edit and shows a refused save; locked ends the session view', async () => {
    const codes = ['update_installing', 'locked'];
    const { context } = await show({
      update_status: () => CHECKED,
      set_update_settings: () => {
        throw commandError(codes.shift()!);
      },
    });
    fireEvent.change(screen.getByLabelText('Channel'), { target: { value: 'alpha' } });
    fireEvent.click(button('Save'));
    await flush();
    expect(screen.getByRole('alert').textContent).toMatch(/\(code: update_installing\)$/);
    expect((screen.getByLabelText('Channel') as HTMLSelectElement).value).toBe('alpha');
    fireEvent.click(button('Save'));
    await flush();
    expect(context.sessionLost).toHaveBeenCalledTimes(1);
  });
});

describe('InstallUpdateDialog', () => {
  it('confirms, stays busy after success, and can be cancelled before', async () => {
    const { bridge } = await show({ update_status: () => OFFERED, install_update: () => null });
    fireEvent.click(button('Install and restart…'));
    const dialog = screen.getByRole('alertdialog', { name: 'Install version 1.5.0' });
    expect(dialog.textContent).toContain('Halvorium 1.4.0 will be replaced by version 1.5.0.');
    fireEvent.click(within(dialog).getByRole('button', { name: 'Cancel' }));
    expect(screen.queryByRole('alertdialog')).toBeNull();

    fireEvent.click(button('Install and restart…'));
    fireEvent.click(within(screen.getByRole('alertdialog')).getByRole('button', { name: 'Install and restart' }));
    await flush();
    expect(bridge.calls.find((c) => c.command === 'install_update')!.args).toEqual({ version: '1.5.0' });
    const busy = screen.getByRole('alertdialog');
    expect(busy.textContent).toContain('Downloading and checking…');
    expect((within(busy).getByRole('button', { name: 'Cancel' }) as HTMLButtonElement).disabled).toBe(true);
  });

  it('shows a refused install in the dialog and lets it be tried again', async () => {
    await show({
      update_status: () => OFFERED,
      install_update: () => {
        throw commandError('update_signature');
      },
    });
    fireEvent.click(button('Install and restart…'));
    const dialog = screen.getByRole('alertdialog');
    fireEvent.click(within(dialog).getByRole('button', { name: 'Install and restart' }));
    await flush();
    expect(within(dialog).getByRole('alert').textContent).toMatch(/\(code: update_signature\)$/);
    expect((within(dialog).getByRole('button', { name: 'Install and restart' }) as HTMLButtonElement).disabled).toBe(
      false,
    );
  });
});
