import { useEffect, useRef, useState } from 'react';
import type { RecordView } from '../../api/types';
import { useLatest } from '../../app/useLatest';
import { SignatureStatus } from '../../components/badges';
import { Icon } from '../../components/Icon';
import { useTranslator } from '../../i18n';
import { authorText } from '../../shared/RecordCard';
import { isStruck } from '../../shared/recordLists';

export const READER_TEXT_SIZES = [15, 16, 17, 18, 20, 22] as const;
const INITIAL_SIZE = 2;

export interface NoteReaderProps {
  notes: readonly RecordView[];
  startId: string;
  patientName: string;
  onClose: () => void;
}

/** A full-window reading view of the chart's notes, one at a time. */
export function NoteReader({ notes, startId, patientName, onClose }: NoteReaderProps) {
  const tr = useTranslator();
  const [index, setIndex] = useState(() =>
    Math.max(
      0,
      notes.findIndex((n) => n.recordId === startId),
    ),
  );
  const [size, setSize] = useState(INITIAL_SIZE);
  const root = useRef<HTMLDivElement>(null);
  const closeRef = useLatest(onClose);
  const count = notes.length;

  useEffect(() => {
    const active = document.activeElement;
    const previous = active instanceof HTMLElement && active !== document.body ? active : null;
    root.current?.focus();
    return () => {
      if (previous && previous.isConnected) previous.focus();
    };
  }, []);

  useEffect(() => {
    const onKeyDown = (event: KeyboardEvent) => {
      if (event.ctrlKey || event.metaKey || event.altKey) return;
      let handled = true;
      if (event.code === 'KeyJ') setIndex((i) => Math.min(count - 1, i + 1));
      else if (event.code === 'KeyK') setIndex((i) => Math.max(0, i - 1));
      else if (event.key === '+' || event.key === '=') setSize((s) => Math.min(READER_TEXT_SIZES.length - 1, s + 1));
      else if (event.key === '-' || event.key === '\u2212') setSize((s) => Math.max(0, s - 1));
      else if (event.key === 'Escape') closeRef.current();
      else handled = false;
      if (handled) event.preventDefault();
    };
    window.addEventListener('keydown', onKeyDown);
    return () => window.removeEventListener('keydown', onKeyDown);
  }, [count, closeRef]);

  const note = notes[Math.min(index, count - 1)];
  if (!note || note.record.kind !== 'note') return null;
  const record = note.record;
  const struck = isStruck(note);
  const next = index + 1 < count ? notes[index + 1] : undefined;
  const nextTitle = next && next.record.kind === 'note' ? next.record.title : '';
  const px = READER_TEXT_SIZES[size];

  return (
    <div ref={root} className="reader" role="dialog" aria-modal="true" aria-labelledby="reader-title" tabIndex={-1}>
      <div className="reader-bar">
        <button type="button" className="btn btn-ghost" onClick={onClose}>
          <Icon name="chevronLeft" />
          {tr.t('reader.back')}
          <kbd>Esc</kbd>
        </button>
        <span className="reader-who">{patientName}</span>
        <div className="reader-tools">
          <button
            type="button"
            className="icon-btn"
            aria-label={tr.t('reader.previous')}
            title={tr.t('reader.previous')}
            disabled={index === 0}
            onClick={() => setIndex((i) => Math.max(0, i - 1))}
          >
            <Icon name="arrowUp" />
          </button>
          <span className="num">{tr.t('reader.position', { index: index + 1, total: count })}</span>
          <button
            type="button"
            className="icon-btn"
            aria-label={tr.t('reader.next')}
            title={tr.t('reader.next')}
            disabled={index >= count - 1}
            onClick={() => setIndex((i) => Math.min(count - 1, i + 1))}
          >
            <Icon name="arrowDown" />
          </button>
          <div role="group" aria-label={tr.t('reader.size')} className="row">
            <button
              type="button"
              className="btn btn-sm"
              aria-label={tr.t('reader.smaller')}
              disabled={size === 0}
              onClick={() => setSize((s) => Math.max(0, s - 1))}
            >
              {'\u0410\u2212'}
            </button>
            <button
              type="button"
              className="btn btn-sm"
              aria-label={tr.t('reader.larger')}
              disabled={size === READER_TEXT_SIZES.length - 1}
              onClick={() => setSize((s) => Math.min(READER_TEXT_SIZES.length - 1, s + 1))}
            >
              {'\u0410+'}
            </button>
          </div>
        </div>
      </div>
      <div className="reader-scroll">
        <article className="reader-page" key={note.recordId}>
          <div className="reader-meta">
            {tr.t(`noteType.${record.noteType}`)} · {tr.dateTime(note.recordedAt)}
          </div>
          <h2 id="reader-title">{struck ? <s>{record.title}</s> : record.title}</h2>
          <div className="reader-author">
            {authorText(tr, note.author)} <SignatureStatus valid={note.signatureValid} />
          </div>
          {struck && <span className="badge badge-danger">{tr.t(`recordStatus.${note.status}`)}</span>}
          <div className="reader-body" data-size={px}>
            {struck ? <s>{record.text}</s> : record.text}
          </div>
          {next && (
            <div className="reader-next">
              {tr.t('reader.nextUp')}{' '}
              <button type="button" className="link-button" onClick={() => setIndex(index + 1)}>
                {nextTitle}
              </button>{' '}
              <kbd>J</kbd>
            </div>
          )}
        </article>
      </div>
    </div>
  );
}
