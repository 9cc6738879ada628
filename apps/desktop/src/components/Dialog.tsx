import { useEffect, useId, useRef, type FormEvent, type KeyboardEvent, type ReactNode } from 'react';
import { useTranslator } from '../i18n';
import { Icon } from './Icon';

export interface DialogProps {
  title: ReactNode;
  onClose: () => void;
  children?: ReactNode;
  footer?: ReactNode;
  onSubmit?: () => void;
  variant?: 'dialog' | 'drawer';
  wide?: boolean;
  busy?: boolean;
  alert?: boolean;
}

const FIRST_FOCUS = 'input:not([disabled]), select:not([disabled]), textarea:not([disabled])';
const FOCUSABLE = [
  'a[href]',
  'button:not([disabled])',
  'input:not([disabled])',
  'select:not([disabled])',
  'textarea:not([disabled])',
  '[tabindex]:not([tabindex="-1"])',
].join(', ');

/** A modal dialog, or a side drawer; closing is always the owner's decision. */
export function Dialog({
  title,
  onClose,
  children,
  footer,
  onSubmit,
  variant = 'dialog',
  wide = false,
  busy = false,
  alert = false,
}: DialogProps) {
  const tr = useTranslator();
  const titleId = useId();
  const panel = useRef<HTMLDivElement>(null);

  useEffect(() => {
    const active = document.activeElement;
    const previous = active instanceof HTMLElement && active !== document.body ? active : null;
    const node = panel.current;
    if (node) {
      const first = node.querySelector<HTMLElement>(FIRST_FOCUS);
      (first ?? node).focus();
    }
    return () => {
      if (previous && previous.isConnected) previous.focus();
    };
  }, []);

  const onKeyDown = (event: KeyboardEvent<HTMLDivElement>) => {
    if (event.key === 'Escape') {
      event.stopPropagation();
      event.nativeEvent.stopPropagation();
      if (!busy) onClose();
      return;
    }
    if (event.key !== 'Tab') return;
    const node = panel.current;
    if (!node) return;
    const focusable = Array.from(node.querySelectorAll<HTMLElement>(FOCUSABLE));
    if (focusable.length === 0) {
      event.preventDefault();
      return;
    }
    const first = focusable[0]!;
    const last = focusable[focusable.length - 1]!;
    const current = document.activeElement;
    if (event.shiftKey) {
      if (current === first || current === node) {
        event.preventDefault();
        last.focus();
      }
    } else if (current === last) {
      event.preventDefault();
      first.focus();
    }
  };

  const submit = (event: FormEvent<HTMLFormElement>) => {
    event.preventDefault();
    if (!busy && onSubmit) onSubmit();
  };

  const drawer = variant === 'drawer';
  const panelClass = drawer ? 'drawer' : wide ? 'dialog dialog-wide' : 'dialog';
  const content = (
    <>
      <div className="dialog-body">{children}</div>
      {footer !== undefined && footer !== null && <div className="dialog-footer">{footer}</div>}
    </>
  );

  return (
    <div className={drawer ? 'drawer-backdrop' : 'dialog-backdrop'}>
      <div
        ref={panel}
        className={panelClass}
        role={alert ? 'alertdialog' : 'dialog'}
        aria-modal="true"
        aria-labelledby={titleId}
        tabIndex={-1}
        onKeyDown={onKeyDown}
      >
        <div className="dialog-header">
          <h2 id={titleId}>{title}</h2>
          <button
            type="button"
            className="icon-btn"
            aria-label={tr.t('common.close')}
            onClick={onClose}
            disabled={busy}
          >
            <Icon name="close" />
          </button>
        </div>
        {onSubmit ? (
          <form className="dialog-form" noValidate onSubmit={submit}>
            {content}
          </form>
        ) : (
          content
        )}
      </div>
    </div>
  );
}
