import type { TriageCategory } from '../api/types';
import { useTranslator, type Translator } from '../i18n';
import { Icon } from './Icon';

function triageText(tr: Translator, category: TriageCategory): string {
  switch (category) {
    case 'immediate':
      return tr.t('triage.immediate');
    case 'delayed':
      return tr.t('triage.delayed');
    case 'minor':
      return tr.t('triage.minor');
    case 'expectant':
      return tr.t('triage.expectant');
  }
}

export function TriageBadge({ category }: { category: TriageCategory }) {
  const tr = useTranslator();
  return (
    <span className="badge">
      <span className={`triage-dot triage-${category}`} aria-hidden="true" />
      {triageText(tr, category)}
    </span>
  );
}

export function SignatureStatus({ valid }: { valid: boolean }) {
  const tr = useTranslator();
  return valid ? (
    <span className="signature-ok">
      <Icon name="checkCircle" size={14} /> {tr.t('record.signatureValid')}
    </span>
  ) : (
    <span className="signature-bad">
      <Icon name="alertTriangle" size={14} /> {tr.t('record.signatureInvalid')}
    </span>
  );
}

/** A range flag; `part` names the reading it belongs to when one value shows two flags. */
export function RangeFlagBadge({ flag, part }: { flag: 'high' | 'low'; part?: string | null }) {
  const tr = useTranslator();
  return (
    <span className="badge badge-warning">
      {part ? <span className="badge-part">{part}</span> : null}
      {flag === 'high' ? (
        <>
          <Icon name="arrowUp" size={14} />
          {tr.t('record.high')}
        </>
      ) : (
        <>
          <Icon name="arrowDown" size={14} />
          {tr.t('record.low')}
        </>
      )}
    </span>
  );
}
