import { useState } from 'react';
import { backendApi, normalizeCommandError } from '../../api/client';
import type { AuditEntryView, AuditVerification, CommandError } from '../../api/types';
import { useBackend } from '../../app/useBackend';
import { useCommandResource } from '../../app/useCommandResource';
import { Icon } from '../../components/Icon';
import { LoadingState } from '../../components/LoadingState';
import { errorMessage, hasKey, useTranslator, type Translator } from '../../i18n';
import { useViewFocus } from '../../components/viewFocus';
import { ErrorLine } from '../../components/ErrorLine';

export const AUDIT_PAGE_SIZE = 50;

const WARNING_ACTIONS = new Set(['chart.break_glass', 'integrity.alert']);

// Settings whose change the back end logs as `settings.changed` without
// weakening the device's protection.
const UPDATE_SETTING_NAMES = new Set(['updateChannel', 'updateChecks']);

/** True when every setting the detail names is one of the update settings. */
function onlyUpdateSettings(detail: string | null): boolean {
  if (!detail) return false;
  const names = detail.split(',').map((part) => part.split('=')[0]!.trim());
  return names.length > 0 && names.every((name) => UPDATE_SETTING_NAMES.has(name));
}

/** The label of an entry's action: its dictionary text, else the action as it is. */
export function auditActionLabel(tr: Translator, action: string, detail: string | null): string {
  if (action === 'settings.changed' && onlyUpdateSettings(detail)) return tr.t('audit.updateSettingsChanged');
  const key = `audit.action.${action}`;
  return hasKey(key) ? tr.t(key) : action;
}

const RECORD_ACTIONS = new Set(['record.created', 'record.amended', 'record.entered_in_error']);

/** `emergency_care` → `emergencyCare`: a wire code as the dictionaries key it. */
function camelCode(code: string): string {
  return code.replace(/_([a-z])/g, (_, letter: string) => letter.toUpperCase());
}

/** The time of the attempt a `session.login_failed` detail names, or null for any other text. */
function failedSignInTime(detail: string): string | null {
  let parsed: unknown;
  try {
    parsed = JSON.parse(detail);
  } catch {
    return null;
  }
  if (typeof parsed !== 'object' || parsed === null) return null;
  const atMs = (parsed as { atMs?: unknown }).atMs;
  if (typeof atMs !== 'number' || !Number.isSafeInteger(atMs) || atMs < 0) return null;
  const at = new Date(atMs);
  return Number.isNaN(at.getTime()) ? null : at.toISOString();
}

/**
 * The detail of an entry in words where the dictionaries have them: the break-glass reason by its
 * label, an integrity alert by its alert text, a failed sign-in by the time of the attempt. Any
 * other detail (and one of these that doesn't read as expected) is shown as it is stored.
 */
export function auditDetailText(tr: Translator, action: string, detail: string): string {
  if (action === 'chart.break_glass') {
    const colon = detail.indexOf(': ');
    const code = colon < 0 ? detail : detail.slice(0, colon);
    const key = `breakGlassReason.${camelCode(code)}`;
    if (!/^[a-z_]+$/.test(code) || !hasKey(key)) return detail;
    return colon < 0 ? tr.t(key) : `${tr.t(key)}: ${detail.slice(colon + 2)}`;
  }
  if (action === 'integrity.alert') {
    const key = `alert.${detail}`;
    return /^[a-z_]+$/.test(detail) && hasKey(key) ? tr.t(key) : detail;
  }
  if (action === 'session.login_failed') {
    const at = failedSignInTime(detail);
    return at === null ? detail : tr.dateTime(at);
  }
  return detail;
}

type Verification = { kind: 'result'; result: AuditVerification } | { kind: 'failure'; error: CommandError };

/** The vault's signed, hash-chained audit log, newest first, with the chain check. */
export function AuditLogView() {
  const tr = useTranslator();
  const heading = useViewFocus<HTMLHeadingElement>();
  const api = useBackend();
  const [cursors, setCursors] = useState<readonly (number | null)[]>([null]);
  const [verifying, setVerifying] = useState(false);
  const [verification, setVerification] = useState<Verification | null>(null);

  const top = cursors[cursors.length - 1] ?? null;
  const page = useCommandResource(`audit:${top === null ? 'head' : top}`, () =>
    backendApi.auditPage(top, AUDIT_PAGE_SIZE),
  );

  const verify = () => {
    setVerifying(true);
    setVerification(null);
    api.verifyAudit().then(
      (result) => {
        setVerifying(false);
        setVerification({ kind: 'result', result });
      },
      (failure: unknown) => {
        const error = normalizeCommandError(failure);
        setVerifying(false);
        setVerification({ kind: 'failure', error });
      },
    );
  };

  let body;
  if (page.status === 'loading') {
    body = <LoadingState label={tr.t('common.loading')} />;
  } else if (page.status === 'error') {
    body = <ErrorLine text={errorMessage(tr, page.error)} />;
  } else if (page.data.items.length === 0) {
    body = <p className="empty">{tr.t('audit.empty')}</p>;
  } else {
    body = (
      <div className="table-scroll">
        <table className="table">
          <thead>
            <tr>
              <th>{tr.t('audit.colSeq')}</th>
              <th>{tr.t('audit.colTime')}</th>
              <th>{tr.t('audit.colAction')}</th>
              <th>{tr.t('audit.colActor')}</th>
              <th>{tr.t('audit.colPatient')}</th>
              <th>{tr.t('audit.colDetail')}</th>
              <th>{tr.t('audit.colSigner')}</th>
            </tr>
          </thead>
          <tbody>
            {page.data.items.map((entry) => (
              <AuditRow key={entry.seq} entry={entry} tr={tr} />
            ))}
          </tbody>
        </table>
      </div>
    );
  }

  const items = page.status === 'ready' ? page.data.items : [];
  const nextCursor = page.status === 'ready' ? page.data.nextCursor : null;

  return (
    <section className="stack">
      <div className="page-header">
        <div>
          <h1 ref={heading}>{tr.t('audit.title')}</h1>
          <p className="muted">{tr.t('audit.subtitle')}</p>
        </div>
        <button type="button" className="btn btn-primary" disabled={verifying} onClick={verify}>
          <Icon name="shield" />
          {verifying ? tr.t('audit.verifying') : tr.t('audit.verify')}
        </button>
      </div>

      {verification && <VerificationLine verification={verification} tr={tr} />}

      <div className="card" aria-busy={page.status === 'loading'}>
        {body}
      </div>

      {page.status === 'ready' && (
        <nav className="row-between" aria-label={tr.t('audit.pages')}>
          <span className="muted">
            {items.length > 0 &&
              tr.t('audit.range', {
                from: items[items.length - 1]!.seq,
                to: items[0]!.seq,
                total: page.data.total,
              })}
          </span>
          <span className="row">
            <button
              type="button"
              className="btn"
              disabled={cursors.length <= 1}
              onClick={() => setCursors((stack) => stack.slice(0, -1))}
            >
              {tr.t('audit.newer')}
            </button>
            <button
              type="button"
              className="btn"
              disabled={nextCursor === null}
              onClick={() => {
                if (nextCursor !== null) setCursors((stack) => [...stack, Number(nextCursor)]);
              }}
            >
              {tr.t('audit.older')}
            </button>
          </span>
        </nav>
      )}
    </section>
  );
}

function VerificationLine({ verification, tr }: { verification: Verification; tr: Translator }) {
  if (verification.kind === 'failure') {
    return <ErrorLine text={errorMessage(tr, verification.error)} />;
  }
  const { result } = verification;
  const pages = result.damagedPages ?? [];
  const damage = result.fileDamaged === true && (
    <div className="alert-inline" role="alert" data-testid="verify-damaged-pages">
      <Icon name="alertOctagon" />
      <span>
        {pages.length > 0 ? tr.t('audit.verifyDamagedPages', { pages: pages.join(', ') }) : tr.t('audit.verifyDamaged')}
      </span>
    </div>
  );
  if (damage && result.failureSeq === null) return damage;
  if (result.ok) {
    return (
      <div className="alert-inline success" role="status">
        <Icon name="checkCircle" />
        <span>{tr.tp('audit.verifyOk', result.entriesChecked)}</span>
      </div>
    );
  }
  return (
    <>
      <div className="alert-inline" role="alert">
        <Icon name="alertOctagon" />
        <span>
          {tr.t('audit.verifyFailed', {
            seq: result.failureSeq === null ? '?' : result.failureSeq,
            reason: result.failureReason ?? '',
          })}
        </span>
      </div>
      {damage}
    </>
  );
}

function AuditRow({ entry, tr }: { entry: AuditEntryView; tr: Translator }) {
  const badge = WARNING_ACTIONS.has(entry.action) ? 'badge badge-warning' : 'badge';
  let patient;
  if (entry.patientName) patient = entry.patientName;
  else if (entry.patientId) patient = <span className="muted num">{entry.patientId.slice(0, 8)}</span>;
  else patient = '—';
  // A failed sign-in is written by the next member's sign-in: the row names the account that was
  // tried (or none), never the member who recorded it.
  const failedSignIn = entry.action === 'session.login_failed';
  const who = failedSignIn ? entry.subject : entry.actor;
  let detail;
  if (entry.detail === null) detail = '—';
  // The reason of a record change is sealed with the record; the entry holds only the version and
  // its content hash, kept for the tooltip.
  else if (RECORD_ACTIONS.has(entry.action)) detail = <span title={entry.detail}>—</span>;
  else detail = auditDetailText(tr, entry.action, entry.detail);
  return (
    <tr>
      <td className="num">{entry.seq}</td>
      <td className="num">{tr.dateTime(entry.at)}</td>
      <td>
        <span className={badge}>{auditActionLabel(tr, entry.action, entry.detail)}</span>
      </td>
      <td>
        {who ? (
          <>
            <div>{who.displayName}</div>
            {who.role && <div className="muted">{tr.t(`role.${who.role}`)}</div>}
          </>
        ) : (
          <span className="muted">{failedSignIn ? tr.t('audit.unknownUser') : tr.t('audit.system')}</span>
        )}
        {!entry.verified && (
          <div>
            <span className="badge badge-danger" title={tr.t('audit.unverifiedHint')}>
              {tr.t('audit.unverified')}
            </span>
          </div>
        )}
      </td>
      <td>{patient}</td>
      <td className="audit-detail">{detail}</td>
      <td>
        <code className="fingerprint" title={entry.signerFingerprint}>
          {entry.signerFingerprint.slice(0, 16)}
        </code>
      </td>
    </tr>
  );
}
