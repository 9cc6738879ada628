import { useEffect, useId, useLayoutEffect, useRef, useState, type KeyboardEvent, type MouseEvent } from 'react';
import type { PatientListItem } from '../api/types';
import { useSession } from '../app/session';
import { useBackend } from '../app/useBackend';
import { useLatest } from '../app/useLatest';
import { Icon } from '../components/Icon';
import { useTranslator } from '../i18n';
import type { PaletteAction } from './paletteActions';

/** The palette searches this long after the last change of the query. */
export const PALETTE_SEARCH_DELAY_MS = 150;
/** At most this many patients are asked for. */
export const PALETTE_PATIENT_LIMIT = 6;

export interface CommandPaletteProps {
  actions: readonly PaletteAction[];
  onOpenPatient: (patient: PatientListItem) => void;
  onClose: () => void;
}

interface Answer {
  query: string;
  items: PatientListItem[];
  total: number;
}

type Entry =
  { type: 'patient'; id: string; patient: PatientListItem } | { type: 'action'; id: string; action: PaletteAction };

const patientEntry = (patient: PatientListItem): Entry => ({ type: 'patient', id: `patient-${patient.id}`, patient });
const actionEntry = (action: PaletteAction): Entry => ({ type: 'action', id: action.id, action });

/** Search everywhere: patients, sections of the open page and the application's actions. */
export function CommandPalette({ actions, onOpenPatient, onClose }: CommandPaletteProps) {
  const tr = useTranslator();
  const { session } = useSession();
  const api = useBackend();
  const readClinical = session.permissions.readClinical;
  const listId = useId();
  const input = useRef<HTMLInputElement>(null);

  const [text, setText] = useState('');
  const [answer, setAnswer] = useState<Answer | null>(null);
  const [activeId, setActiveId] = useState<string | null>(null);
  const [pendingEnter, setPendingEnter] = useState<string | null>(null);
  const [pointerMoved, setPointerMoved] = useState(false);

  const query = text.trim();
  const searching = readClinical && query !== '' && (answer === null || answer.query !== query);
  const needle = query.toLocaleLowerCase(tr.locale);
  const matching =
    query === '' ? actions : actions.filter((a) => a.label.toLocaleLowerCase(tr.locale).includes(needle));
  const patients = query !== '' && answer !== null && answer.query === query ? answer.items : [];
  const sections = matching.filter((a) => a.group === 'sections');
  const others = matching.filter((a) => a.group === 'actions');
  const entries: Entry[] = [...patients.map(patientEntry), ...sections.map(actionEntry), ...others.map(actionEntry)];
  const found = activeId === null ? -1 : entries.findIndex((e) => e.id === activeId);
  const activeIndex = found < 0 ? 0 : found;
  const highlighted: Entry | undefined = entries[activeIndex];

  // What the search answer handler needs of the latest render.
  const latest = useLatest({ query, entries, activeId });

  useEffect(() => {
    input.current?.focus();
  }, []);

  useEffect(() => {
    if (!readClinical || query === '') return;
    let current = true;
    const timer = setTimeout(() => {
      api
        .listPatients({
          text: query,
          department: null,
          onlyMyDepartment: false,
          cursor: null,
          limit: PALETTE_PATIENT_LIMIT,
        })
        .then(
          (page) => {
            if (!current || latest.current.query !== query) return;
            const before = latest.current.entries;
            if (latest.current.activeId === null && before.length > 0) setActiveId(before[0]!.id);
            setPointerMoved(false);
            setAnswer({ query, items: page.items, total: page.total });
          },
          () => {
            if (!current || latest.current.query !== query) return;
            setAnswer({ query, items: [], total: 0 });
          },
        );
    }, PALETTE_SEARCH_DELAY_MS);
    return () => {
      current = false;
      clearTimeout(timer);
    };
  }, [query, readClinical, api, latest]);

  const choose = (entry: Entry) => {
    onClose();
    if (entry.type === 'patient') onOpenPatient(entry.patient);
    else entry.action.run();
  };

  // Enter pressed while a search ran is carried out once it ends, on the same entry.
  const chooseRef = useLatest(choose);
  useEffect(() => {
    if (pendingEnter === null || searching) return;
    setPendingEnter(null);
    if (highlighted && highlighted.id === pendingEnter) chooseRef.current(highlighted);
  }, [pendingEnter, searching, highlighted, chooseRef]);

  const highlightedId = highlighted?.id ?? null;
  useLayoutEffect(() => {
    if (pointerMoved || highlightedId === null) return;
    const option = document.getElementById(`${listId}-${highlightedId}`);
    if (option && typeof option.scrollIntoView === 'function') option.scrollIntoView({ block: 'nearest' });
  }, [highlightedId, activeIndex, query, pointerMoved, listId]);

  const onKeyDown = (event: KeyboardEvent<HTMLInputElement>) => {
    switch (event.key) {
      case 'ArrowDown':
      case 'ArrowUp': {
        event.preventDefault();
        if (entries.length === 0) return;
        const step = event.key === 'ArrowDown' ? 1 : -1;
        const next = entries[(activeIndex + step + entries.length) % entries.length]!;
        setPointerMoved(false);
        setActiveId(next.id);
        return;
      }
      case 'Enter':
        event.preventDefault();
        if (searching) setPendingEnter(highlighted ? highlighted.id : null);
        else if (highlighted) choose(highlighted);
        return;
      case 'Escape':
        event.preventDefault();
        onClose();
        return;
    }
  };

  const onBackdropMouseDown = (event: MouseEvent<HTMLDivElement>) => {
    if (event.target === event.currentTarget) onClose();
  };

  const option = (entry: Entry) => {
    const selected = entry.id === highlightedId;
    const common = {
      id: `${listId}-${entry.id}`,
      role: 'option' as const,
      className: 'palette-option',
      'aria-selected': selected,
      onMouseMove: () => {
        setPointerMoved(true);
        if (activeId !== entry.id) setActiveId(entry.id);
      },
      onClick: () => choose(entry),
    };
    if (entry.type === 'action') {
      const { action } = entry;
      return (
        <li key={entry.id} {...common}>
          <Icon name={action.icon} />
          <span className="palette-label">{action.label}</span>
          {action.keys !== undefined && <kbd>{action.keys}</kbd>}
        </li>
      );
    }
    const { patient } = entry;
    return (
      <li key={entry.id} {...common}>
        <Icon name="user" />
        <span className="palette-label">{patient.fullName}</span>
        {!patient.demographicsVerified && (
          <span className="badge badge-danger">
            <Icon name="alertTriangle" size={14} />
            {tr.t('patients.demographicsUnverified')}
          </span>
        )}
        {patient.requiresBreakGlass && (
          <span className="badge" title={tr.t('patients.breakGlassHint')}>
            <Icon name="lock" size={14} />
            {tr.t('patients.breakGlass')}
          </span>
        )}
        <span className="palette-meta">
          {[
            tr.tp('age.years', patient.age),
            tr.t(`sexShort.${patient.sex}`),
            tr.date(patient.birthDate),
            tr.t(`department.${patient.department}`),
          ].join(' · ')}
        </span>
      </li>
    );
  };

  const group = (key: 'patients' | 'sections' | 'actions', title: string, items: Entry[]) => {
    if (items.length === 0) return null;
    const titleId = `${listId}-${key}`;
    return (
      <li role="presentation" key={key}>
        <div className="palette-group" id={titleId}>
          {title}
        </div>
        <ul role="group" aria-labelledby={titleId}>
          {items.map(option)}
        </ul>
      </li>
    );
  };

  const patientsTitle =
    answer !== null && answer.query === query && answer.items.length > 0 && answer.total > answer.items.length
      ? `${tr.t('palette.patients')} · ${tr.t('patients.shown', { shown: answer.items.length, total: answer.total })}`
      : tr.t('palette.patients');

  return (
    <div className="palette-backdrop" onMouseDown={onBackdropMouseDown}>
      <div className="palette" role="dialog" aria-modal="true" aria-label={tr.t('palette.title')}>
        <div className="palette-input">
          <Icon name="search" />
          <input
            ref={input}
            type="text"
            role="combobox"
            aria-expanded="true"
            aria-autocomplete="list"
            aria-controls={listId}
            aria-activedescendant={highlightedId === null ? undefined : `${listId}-${highlightedId}`}
            aria-label={tr.t('palette.title')}
            placeholder={tr.t('topbar.palette')}
            spellCheck={false}
            autoComplete="off"
            value={text}
            onChange={(event) => {
              setText(event.target.value);
              setActiveId(null);
              setPendingEnter(null);
              setPointerMoved(false);
            }}
            onKeyDown={onKeyDown}
          />
          <kbd>Esc</kbd>
        </div>
        <ul className="palette-list" id={listId} role="listbox" aria-label={tr.t('palette.title')}>
          {group('patients', patientsTitle, patients.map(patientEntry))}
          {group('sections', tr.t('palette.sections'), sections.map(actionEntry))}
          {group('actions', tr.t('palette.actions'), others.map(actionEntry))}
        </ul>
        {entries.length === 0 && (
          <div className="palette-empty">{searching ? tr.t('palette.searching') : tr.t('palette.empty')}</div>
        )}
        <div className="palette-keys">{tr.t('palette.keys')}</div>
      </div>
    </div>
  );
}
