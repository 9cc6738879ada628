import { cleanup, fireEvent, render, screen } from '@testing-library/react';
import { useState, type ReactNode } from 'react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { TranslatorProvider } from '../i18n';
import { Dialog, type DialogProps } from './Dialog';

afterEach(cleanup);

function open(props: Partial<DialogProps> & { children?: ReactNode } = {}) {
  const onClose = props.onClose ?? vi.fn();
  const utils = render(
    <TranslatorProvider language="en">
      <Dialog title="Amend record" onClose={onClose} {...props} />
    </TranslatorProvider>,
  );
  const panel = screen.getByRole(props.alert ? 'alertdialog' : 'dialog');
  return { ...utils, onClose, panel };
}

describe('Dialog', () => {
  it.each([
    [{}, 'dialog-backdrop', 'dialog'],
    [{ wide: true }, 'dialog-backdrop', 'dialog dialog-wide'],
    [{ variant: 'drawer' as const }, 'drawer-backdrop', 'drawer'],
    [{ variant: 'drawer' as const, wide: true }, 'drawer-backdrop', 'drawer'],
  ])('with %j uses the backdrop %s and the panel %s', (props, backdrop, panelClass) => {
    const { panel } = open(props);
    expect(panel.className).toBe(panelClass);
    expect(panel.parentElement!.className).toBe(backdrop);
    expect(panel.getAttribute('aria-modal')).toBe('true');
    expect(panel.getAttribute('tabindex')).toBe('-1');
    const heading = screen.getByRole('heading', { level: 2 });
    expect(panel.getAttribute('aria-labelledby')).toBe(heading.id);
    expect(screen.getByRole('dialog', { name: 'Amend record' })).toBe(panel);
  });

  it('is an alert dialog when asked, and has a form only with onSubmit', () => {
    const { panel, unmount } = open({ alert: true, footer: <button type="button">OK</button> });
    expect(panel.querySelector('form')).toBeNull();
    expect(panel.querySelector('.dialog-footer')!.textContent).toBe('OK');
    unmount();
    const onSubmit = vi.fn();
    const second = open({
      onSubmit,
      children: <input aria-label="Reason" />,
      footer: <button type="submit">Save</button>,
    });
    const form = second.panel.querySelector('form.dialog-form') as HTMLFormElement;
    expect(form.noValidate).toBe(true);
    expect(form.querySelector('.dialog-body')).not.toBeNull();
    expect(form.querySelector('.dialog-footer')).not.toBeNull();
    fireEvent.submit(form);
    expect(onSubmit).toHaveBeenCalledTimes(1);
  });

  it('does not submit, close by Escape or offer its close button while busy', () => {
    const onSubmit = vi.fn();
    const { panel, onClose } = open({ busy: true, onSubmit, children: <input aria-label="Reason" /> });
    fireEvent.submit(panel.querySelector('form')!);
    fireEvent.keyDown(screen.getByLabelText('Reason'), { key: 'Escape' });
    expect(onSubmit).not.toHaveBeenCalled();
    expect(onClose).not.toHaveBeenCalled();
    expect((screen.getByRole('button', { name: 'Close' }) as HTMLButtonElement).disabled).toBe(true);
  });

  it('closes on Escape and on its close button, never on the backdrop', () => {
    const { panel, onClose } = open();
    fireEvent.click(panel.parentElement!);
    expect(onClose).not.toHaveBeenCalled();
    fireEvent.keyDown(panel, { key: 'Escape' });
    fireEvent.click(screen.getByRole('button', { name: 'Close' }));
    expect(onClose).toHaveBeenCalledTimes(2);
  });

  it('keeps Escape from window listeners in the bubbling phase', () => {
    const onWindowKey = vi.fn();
    window.addEventListener('keydown', onWindowKey);
    try {
      const { panel } = open();
      fireEvent.keyDown(panel, { key: 'Escape' });
      expect(onWindowKey).not.toHaveBeenCalled();
      fireEvent.keyDown(panel, { key: 'x' });
      expect(onWindowKey).toHaveBeenCalledTimes(1);
    } finally {
      window.removeEventListener('keydown', onWindowKey);
    }
  });

  it('focuses the first enabled field, else the panel itself', () => {
    const first = open({
      children: (
        <>
          <button type="button">Pick</button>
          <input aria-label="Off" disabled />
          <select aria-label="Kind" />
          <input aria-label="After" />
        </>
      ),
    });
    expect(document.activeElement).toBe(screen.getByLabelText('Kind'));
    first.unmount();
    const second = open({ children: <button type="button">Only a button</button> });
    expect(document.activeElement).toBe(second.panel);
  });

  it('wraps Tab and Shift+Tab inside the panel', () => {
    const { panel } = open({
      children: <input aria-label="Reason" />,
      footer: <button type="button">Save</button>,
    });
    const close = screen.getByRole('button', { name: 'Close' });
    const save = screen.getByRole('button', { name: 'Save' });
    save.focus();
    fireEvent.keyDown(save, { key: 'Tab' });
    expect(document.activeElement).toBe(close);
    fireEvent.keyDown(close, { key: 'Tab', shiftKey: true });
    expect(document.activeElement).toBe(save);
    panel.focus();
    fireEvent.keyDown(panel, { key: 'Tab', shiftKey: true });
    expect(document.activeElement).toBe(save);
    // In the middle the browser moves focus itself: nothing is suppressed.
    const reason = screen.getByLabelText('Reason');
    reason.focus();
    const event = new KeyboardEvent('keydown', { key: 'Tab', bubbles: true, cancelable: true });
    reason.dispatchEvent(event);
    expect(event.defaultPrevented).toBe(false);
  });

  it('counts controls in a disabled fieldset as disabled, for first focus and for Tab', () => {
    const { panel } = open({
      children: (
        <>
          <fieldset disabled>
            <input aria-label="Off" />
          </fieldset>
          <input aria-label="On" />
          <fieldset disabled>
            <button type="button">Off too</button>
          </fieldset>
        </>
      ),
    });
    const on = screen.getByLabelText('On');
    expect(document.activeElement).toBe(on);
    // "On" is the last control that can take focus: Tab wraps to the close button.
    fireEvent.keyDown(on, { key: 'Tab' });
    expect(document.activeElement).toBe(screen.getByRole('button', { name: 'Close' }));
    panel.focus();
    fireEvent.keyDown(panel, { key: 'Tab', shiftKey: true });
    expect(document.activeElement).toBe(on);
  });

  it('leaves focus alone on Tab when nothing in it can take focus', () => {
    const { panel } = open({
      busy: true,
      footer: (
        <button type="button" disabled>
          Save
        </button>
      ),
    });
    expect(document.activeElement).toBe(panel);
    const event = new KeyboardEvent('keydown', { key: 'Tab', bubbles: true, cancelable: true });
    panel.dispatchEvent(event);
    expect(event.defaultPrevented).toBe(true);
    expect(document.activeElement).toBe(panel);
  });

  it('gives focus back to the opener, if it is still there', () => {
    function Owner({ keepOpener }: { keepOpener: boolean }) {
      const [shown, setShown] = useState(false);
      return (
        <TranslatorProvider language="en">
          {(keepOpener || !shown) && (
            <button type="button" onClick={() => setShown(true)}>
              Open
            </button>
          )}
          {shown && (
            <Dialog title="T" onClose={() => setShown(false)}>
              <input aria-label="Field" />
            </Dialog>
          )}
        </TranslatorProvider>
      );
    }
    const { unmount } = render(<Owner keepOpener />);
    const opener = screen.getByRole('button', { name: 'Open' });
    opener.focus();
    fireEvent.click(opener);
    expect(document.activeElement).toBe(screen.getByLabelText('Field'));
    fireEvent.keyDown(screen.getByLabelText('Field'), { key: 'Escape' });
    expect(screen.queryByRole('dialog')).toBeNull();
    expect(document.activeElement).toBe(opener);
    unmount();

    render(<Owner keepOpener={false} />);
    const gone = screen.getByRole('button', { name: 'Open' });
    gone.focus();
    fireEvent.click(gone);
    expect(() => fireEvent.keyDown(screen.getByLabelText('Field'), { key: 'Escape' })).not.toThrow();
    expect(gone.isConnected).toBe(false);
  });
});
