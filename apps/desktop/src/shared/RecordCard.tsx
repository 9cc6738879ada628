import { createContext, useContext, useEffect, useRef, type ReactNode } from 'react';
import type { RecordKind, RecordView } from '../api/types';
import { Icon, type IconName } from '../components/Icon';
import { RangeFlagBadge, SignatureStatus } from '../components/badges';
import { useTranslator, type Translator } from '../i18n';
import { findCatalogObservation, recordDetails, recordTitle, referenceFlag } from '../records';
import { useCodeCatalog } from './CodeCatalog';
import { isStruck, RECORD_KIND_ICON, type VitalTile } from './recordLists';

/** The record a summary source link points at; `seq` grows with every click. */
export interface SourceHighlight {
  recordId: string;
  seq: number;
}

export interface RecordCardContextValue {
  canWrite: (kind: RecordKind) => boolean;
  amend: (view: RecordView) => void;
  markError: (view: RecordView) => void;
  history: (view: RecordView) => void;
  highlight: SourceHighlight | null;
}

export const RecordCardContext = createContext<RecordCardContextValue | null>(null);

export function useRecordCardContext(): RecordCardContextValue | null {
  return useContext(RecordCardContext);
}

/** "{name} · {role}", or the name alone for an author without a role. */
export function authorText(tr: Translator, author: RecordView['author']): string {
  return author.role
    ? tr.t('record.author', { name: author.displayName, role: tr.t(`role.${author.role}`) })
    : author.displayName;
}

function Struck({ struck, children }: { struck: boolean; children: ReactNode }) {
  return struck ? <s>{children}</s> : <>{children}</>;
}

/** One record: title and badges, details, body, author and signature, and its actions. */
export function RecordCard({ view, body }: { view: RecordView; body?: string }) {
  const tr = useTranslator();
  const catalog = useCodeCatalog();
  const context = useRecordCardContext();
  const article = useRef<HTMLElement>(null);
  const struck = isStruck(view);
  const record = view.record;
  const title = recordTitle(record, tr, catalog);
  const details = recordDetails(record, tr, catalog).join(' · ');
  const titleId = `record-${view.recordId}-title`;
  const highlight = context?.highlight?.recordId === view.recordId ? context.highlight : null;
  const seq = highlight?.seq ?? null;

  useEffect(() => {
    if (seq === null) return;
    const node = article.current;
    if (!node) return;
    if (typeof node.scrollIntoView === 'function') node.scrollIntoView({ block: 'center' });
    node.focus({ preventScroll: true });
  }, [seq]);

  const flag =
    record.kind === 'observation' && !struck
      ? referenceFlag(record.value, findCatalogObservation(catalog, record.code.code)?.reference)
      : undefined;
  const writable = context !== null && !struck && context.canWrite(view.kind);
  const action = (label: string, icon: IconName, run: () => void) => {
    const name = tr.t('record.actionsFor', { action: label, title });
    return (
      <button type="button" className="icon-btn" title={name} aria-label={name} onClick={run}>
        <Icon name={icon} />
      </button>
    );
  };

  return (
    <article
      ref={article}
      id={`record-${view.recordId}`}
      className={`record status-${view.status}${highlight ? ' highlight' : ''}`}
      tabIndex={-1}
      aria-labelledby={titleId}
    >
      <Icon name={RECORD_KIND_ICON[view.kind] ?? 'fileText'} className="record-icon" />
      <div className="record-main">
        <div className="row record-title-row">
          <span className="record-title" id={titleId}>
            <Struck struck={struck}>{title}</Struck>
          </span>
          {view.status !== 'current' && (
            <span className={struck ? 'badge badge-danger' : 'badge badge-accent'}>
              {tr.t(`recordStatus.${view.status}`)}
            </span>
          )}
          {record.kind === 'medication' && record.critical && !struck && (
            <span className="badge badge-warning">
              <Icon name="alertTriangle" size={14} />
              {tr.t('record.criticalMed')}
            </span>
          )}
          {record.kind === 'allergy' && record.criticality === 'high' && !struck && (
            <span className="badge badge-danger">
              <Icon name="alertOctagon" size={14} />
              {tr.t('criticality.high')}
            </span>
          )}
          {flag && <RangeFlagBadge flag={flag} />}
        </div>
        {details !== '' && (
          <div className="record-detail secondary">
            <Struck struck={struck}>{details}</Struck>
          </div>
        )}
        {body !== undefined && body !== '' && (
          <div className="note-text">
            <Struck struck={struck}>{body}</Struck>
          </div>
        )}
        <div className="record-meta">
          <span>{authorText(tr, view.author)}</span>
          <time dateTime={view.recordedAt}>{tr.dateTime(view.recordedAt)}</time>
          {view.versionCount > 1 && <span>{tr.tp('record.versions', view.versionCount)}</span>}
          <SignatureStatus valid={view.signatureValid} />
        </div>
        {!view.signatureValid && <p className="field-error">{tr.t('record.unverifiedHint')}</p>}
      </div>
      {context && (
        <div className="record-actions">
          {action(tr.t('record.history'), 'history', () => context.history(view))}
          {writable && action(tr.t('record.amend'), 'edit', () => context.amend(view))}
          {writable && action(tr.t('record.markError'), 'ban', () => context.markError(view))}
        </div>
      )}
    </article>
  );
}

export interface RecordListCardProps {
  title: string;
  icon: IconName;
  views: readonly RecordView[];
  actions?: ReactNode[];
  renderItem?: (view: RecordView) => ReactNode;
}

/** A section's card: its title, add buttons and the records in the order given. */
export function RecordListCard({ title, icon, views, actions, renderItem }: RecordListCardProps) {
  const tr = useTranslator();
  return (
    <section className="card" aria-label={title}>
      <div className="card-header">
        <h2 className="card-title">
          <Icon name={icon} />
          {title}
        </h2>
        {actions && actions.length > 0 && <div className="row">{actions}</div>}
      </div>
      <div className="record-list">
        {views.length === 0 ? (
          <p className="empty">{tr.t('chart.empty')}</p>
        ) : (
          views.map((view) => (
            <div key={view.recordId}>{renderItem ? renderItem(view) : <RecordCard view={view} />}</div>
          ))
        )}
      </div>
    </section>
  );
}

/** The latest-vitals tiles, or the muted "No measurements yet.". */
export function VitalTiles({ tiles }: { tiles: readonly VitalTile[] }) {
  const tr = useTranslator();
  if (tiles.length === 0) return <p className="muted">{tr.t('vitals.none')}</p>;
  return (
    <div className="vital-tiles">
      {tiles.map((tile) => (
        <div className="vital-tile" key={tile.key}>
          <span className="muted">{tile.label}</span>
          <strong className="num">{tile.value}</strong>
          {tile.flags.length > 0 && (
            <span className="vital-flags">
              {tile.flags.map((f) => (
                <RangeFlagBadge key={f.part ?? f.flag} flag={f.flag} part={f.part} />
              ))}
            </span>
          )}
          {tile.unverified && <SignatureStatus valid={false} />}
          <time className="muted" dateTime={tile.at}>
            {tr.dateTime(tile.at)}
          </time>
        </div>
      ))}
    </div>
  );
}
