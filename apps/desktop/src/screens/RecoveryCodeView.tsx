import { useEffect, useState, type KeyboardEvent } from 'react';
import { createPortal } from 'react-dom';
import { TextField } from '../components/fields';
import { Icon } from '../components/Icon';
import { useTranslator } from '../i18n';

export interface RecoveryCodeViewProps {
  code: string;
  onConfirmed: () => void;
}

/** The class on the root element while the recovery sheet, and only it, prints. */
export const PRINTING_RECOVERY = 'printing-recovery';

/**
 * A typed group as the code's alphabet reads it: blanks around it dropped,
 * upper case, the letter O as zero and I or L as one (the alphabet has none of
 * those letters).
 */
export function normalizeCodeGroup(text: string): string {
  return text.trim().toUpperCase().replace(/O/g, '0').replace(/[IL]/g, '1');
}

function CodeGroups({ groups, label }: { groups: readonly string[]; label?: string }) {
  return (
    <p className="recovery-code" {...(label ? { role: 'group', 'aria-label': label } : {})}>
      {groups.map((group, index) => (
        <span key={index}>{group}</span>
      ))}
    </p>
  );
}

/** Shows a new recovery code once, prints it on request, and asks for its last group back. */
export function RecoveryCodeView({ code, onConfirmed }: RecoveryCodeViewProps) {
  const tr = useTranslator();
  const [typed, setTyped] = useState('');
  const [mismatch, setMismatch] = useState(false);
  const groups = code.split('-');
  const lastGroup = groups[groups.length - 1] ?? code;

  useEffect(
    () => () => {
      document.documentElement.classList.remove(PRINTING_RECOVERY);
    },
    [],
  );

  const print = () => {
    const root = document.documentElement;
    root.classList.add(PRINTING_RECOVERY);
    const after = () => {
      root.classList.remove(PRINTING_RECOVERY);
      window.removeEventListener('afterprint', after);
    };
    window.addEventListener('afterprint', after);
    window.print();
  };

  const confirm = () => {
    if (normalizeCodeGroup(typed) === lastGroup) onConfirmed();
    else setMismatch(true);
  };

  // Enter in the field does what the button does, and never submits a form
  // the view sits in: a code nobody confirmed must not be dismissed.
  const onKeyDown = (event: KeyboardEvent<HTMLInputElement>) => {
    if (event.key !== 'Enter') return;
    event.preventDefault();
    if (typed.trim() !== '') confirm();
  };

  return (
    <div className="stack">
      <div className="alert-inline warning" role="note">
        <Icon name="key" />
        <span>{tr.t('recovery.writeDown')}</span>
      </div>
      <CodeGroups groups={groups} label={tr.t('recovery.codeLabel')} />
      <div className="row">
        <button type="button" className="btn" onClick={print}>
          <Icon name="printer" />
          {tr.t('recovery.print')}
        </button>
      </div>
      <TextField
        label={tr.t('recovery.confirmLast')}
        value={typed}
        onChange={(value) => {
          setTyped(value);
          setMismatch(false);
        }}
        onKeyDown={onKeyDown}
        error={mismatch ? tr.t('recovery.mismatch') : undefined}
      />
      <div className="row">
        <button type="button" className="btn btn-primary" disabled={typed.trim() === ''} onClick={confirm}>
          {tr.t('recovery.done')}
        </button>
      </div>
      {createPortal(
        <div className="print-only recovery-sheet">
          <h1>{tr.t('recovery.sheetTitle')}</h1>
          <p>{tr.t('recovery.sheetBody')}</p>
          <CodeGroups groups={groups} />
        </div>,
        document.body,
      )}
    </div>
  );
}
