import type { ReactNode } from 'react';
import { useTranslator } from '../i18n';
import { Dialog } from './Dialog';
import { ErrorLine } from './ErrorLine';
import { Icon, type IconName } from './Icon';

export interface ConfirmDialogProps {
  title: ReactNode;
  /** The confirming button's text and icon; `danger` draws it as a destructive step. */
  confirmLabel: ReactNode;
  confirmIcon?: IconName;
  danger?: boolean;
  busy: boolean;
  /** The last failure, shown under the body; null when there is none. */
  error: string | null;
  onConfirm: () => void;
  onClose: () => void;
  children?: ReactNode;
}

/**
 * A step the user confirms: the body, Cancel and the confirming button; both
 * buttons and Esc are off while the step runs.
 */
export function ConfirmDialog({
  title,
  confirmLabel,
  confirmIcon,
  danger = false,
  busy,
  error,
  onConfirm,
  onClose,
  children,
}: ConfirmDialogProps) {
  const tr = useTranslator();
  return (
    <Dialog
      title={title}
      alert
      busy={busy}
      onClose={onClose}
      onSubmit={onConfirm}
      footer={
        <>
          <button type="button" className="btn" onClick={onClose} disabled={busy}>
            {tr.t('common.cancel')}
          </button>
          <button type="submit" className={danger ? 'btn btn-danger' : 'btn btn-primary'} disabled={busy}>
            {confirmIcon && <Icon name={confirmIcon} />}
            {confirmLabel}
          </button>
        </>
      }
    >
      {children}
      {error !== null && <ErrorLine text={error} />}
    </Dialog>
  );
}
