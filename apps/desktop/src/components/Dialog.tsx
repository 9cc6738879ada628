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

const FIELDS = 'input, select, textarea';
const CANDIDATES = 'a[href], button, input, select, textarea, [tabindex]';
const CONTROLS = 'button, input, select, textarea';

// A control counts as disabled also when a disabled fieldset around it switches
// it off: the browser would not focus it either.
function isEnabled(element: Element): boolean {
  return !element.matches(':disabled');
}

/** The first field that is not disabled: the dialog's first focus. */
function firstField(panel: HTMLElement): HTMLElement | undefined {
  return Array.from(panel.querySelectorAll<HTMLElement>(FIELDS)).find(isEnabled);
}

/**
 * What Tab moves between, in document order: links with an address, controls
 * that are not disabled, and any other element with a tab index other than -1.
 */
function focusableIn(panel: HTMLElement): HTMLElement[] {
  return Array.from(panel.querySelectorAll<HTMLElement>(CANDIDATES)).filter((element) => {
    if (element.matches('a[href]')) return true;
    if (element.matches(CONTROLS)) return isEnabled(element);
    return element.getAttribute('tabindex') !== '-1';
  });
}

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
      (firstField(node) ?? node).focus();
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
    const focusable = focusableIn(node);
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
