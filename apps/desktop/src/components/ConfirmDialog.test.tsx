import { cleanup, fireEvent, render, screen } from '@testing-library/react';
import { afterEach, describe, expect, it, vi } from 'vitest';
import { TranslatorProvider } from '../i18n';
import { ConfirmDialog, type ConfirmDialogProps } from './ConfirmDialog';

afterEach(cleanup);

function open(props: Partial<ConfirmDialogProps> = {}) {
  const onConfirm = vi.fn();
  const onClose = vi.fn();
  render(
    <TranslatorProvider language="en">
      <ConfirmDialog
        title="Remove member"
        confirmLabel="Remove"
        busy={false}
        error={null}
        onConfirm={onConfirm}
        onClose={onClose}
        {...props}
      >
        <p>Body text</p>
      </ConfirmDialog>
    </TranslatorProvider>,
  );
  const panel = screen.getByRole('alertdialog');
  const confirm = screen.getByRole('button', { name: 'Remove' });
  const cancel = screen.getByRole('button', { name: 'Cancel' });
  return { onConfirm, onClose, panel, confirm, cancel };
}

describe('ConfirmDialog', () => {
  it.each([
    [false, 'btn btn-primary'],
    [true, 'btn btn-danger'],
  ])('with danger %s draws the confirming button as %s', (danger, className) => {
    const { confirm } = open({ danger, confirmIcon: 'key' });
    expect(confirm.className).toBe(className);
    expect(confirm.querySelector('svg')).not.toBeNull();
  });

  it('confirms by its button and cancels by Cancel and Escape', () => {
    const { onConfirm, onClose, panel, confirm, cancel } = open();
    fireEvent.click(confirm);
    expect(onConfirm).toHaveBeenCalledTimes(1);
    fireEvent.click(cancel);
    fireEvent.keyDown(panel, { key: 'Escape' });
    expect(onClose).toHaveBeenCalledTimes(2);
  });

  it('turns both buttons and Escape off while busy', () => {
    const { onClose, panel, confirm, cancel } = open({ busy: true });
    expect((confirm as HTMLButtonElement).disabled).toBe(true);
    expect((cancel as HTMLButtonElement).disabled).toBe(true);
    fireEvent.keyDown(panel, { key: 'Escape' });
    expect(onClose).not.toHaveBeenCalled();
  });

  it('shows the failure as an alert after the body, and none without one', () => {
    open({ error: 'Forbidden (code: forbidden)' });
    const alert = screen.getByRole('alert');
    expect(alert.textContent).toBe('Forbidden (code: forbidden)');
    expect(
      screen.getByText('Body text').compareDocumentPosition(alert) & Node.DOCUMENT_POSITION_FOLLOWING,
    ).toBeTruthy();
    cleanup();
    open();
    expect(screen.queryByRole('alert')).toBeNull();
  });
});
