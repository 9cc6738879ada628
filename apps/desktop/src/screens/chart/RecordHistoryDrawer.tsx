import { useCallback } from 'react';
import { backendApi } from '../../api/client';
import type { RecordView, VersionView } from '../../api/types';
import { useCommandResource } from '../../app/useCommandResource';
import { SignatureStatus } from '../../components/badges';
import { Dialog } from '../../components/Dialog';
import { LoadingState } from '../../components/LoadingState';
import { errorMessage, parseTimestamp, useTranslator } from '../../i18n';
import { recordDetails, recordTitle } from '../../records';
import { useCodeCatalog } from '../../shared/CodeCatalog';
import { authorText } from '../../shared/RecordCard';
import { ErrorLine } from '../../components/ErrorLine';

/** The versions oldest first by `recordedAt` (ties in the order received), numbered from 1. */
export function numberVersions(versions: readonly VersionView[]): Array<{ n: number; version: VersionView }> {
  const at = (v: VersionView) => {
    const millis = parseTimestamp(v.recordedAt);
    return Number.isNaN(millis) ? 0 : millis;
  };
  return versions
    .map((version, index) => ({ version, index }))
    .sort((a, b) => at(a.version) - at(b.version) || a.index - b.index)
    .map((entry, position) => ({ n: position + 1, version: entry.version }));
}

/** Every stored version of one record, newest first. */
export function RecordHistoryDrawer({ view, onClose }: { view: RecordView; onClose: () => void }) {
  const tr = useTranslator();
  const catalog = useCodeCatalog();
  const recordId = view.recordId;
  const load = useCallback(() => backendApi.recordHistory(recordId), [recordId]);
  const history = useCommandResource<VersionView[]>(['history', recordId, view.versionId].join(':'), load);

  let body;
  if (history.status === 'loading') body = <LoadingState label={tr.t('common.loading')} />;
  else if (history.status === 'error') body = <ErrorLine text={errorMessage(tr, history.error)} />;
  else if (history.data.length > 0)
    body = (
      <ol className="versions">
        {numberVersions(history.data)
          .reverse()
          .map(({ n, version }) => {
            const change = version.change;
            const details = recordDetails(version.record, tr, catalog).join(' · ');
            return (
              <li className="version" key={`${version.versionId}-${n}`}>
                <div className="row">
                  <strong>{tr.t('history.version', { n })}</strong>
                  <span className={change.type === 'enteredInError' ? 'badge badge-danger' : 'badge'}>
                    {tr.t(`change.${change.type}`)}
                  </span>
                </div>
                {change.type !== 'created' && <p>{tr.t('history.reason', { reason: change.reason })}</p>}
                <div className="record-title">{recordTitle(version.record, tr, catalog)}</div>
                {details !== '' && <div className="secondary">{details}</div>}
                <div className="record-meta">
                  <span>{authorText(tr, version.author)}</span>
                  <time dateTime={version.recordedAt}>{tr.dateTime(version.recordedAt)}</time>
                  <SignatureStatus valid={version.signatureValid} />
                </div>
              </li>
            );
          })}
      </ol>
    );

  return (
    <Dialog title={tr.t('history.title')} onClose={onClose} variant="drawer">
      <div className="stack">
        <p className="secondary">{recordTitle(view.record, tr, catalog)}</p>
        {body}
      </div>
    </Dialog>
  );
}
