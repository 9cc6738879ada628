import { useEffect, useRef, useState, type KeyboardEvent } from 'react';
import { normalizeCommandError } from '../api/client';
import type { BreakGlassRequest, CommandError, Department, PatientListItem } from '../api/types';
import { useSession } from '../app/session';
import { useBackend } from '../app/useBackend';
import { BreakGlassDialog } from '../components/BreakGlassDialog';
import { ClinicalFlagList, hasClinicalFlags } from '../components/ClinicalFlagList';
import { Icon } from '../components/Icon';
import { LoadingState } from '../components/LoadingState';
import { SelectField } from '../components/fields';
import { DEPARTMENTS, errorMessage, parseTimestamp, toLocalDate, useTranslator, type Translator } from '../i18n';
import { useViewFocus } from '../components/viewFocus';
import type { PatientRef } from '../shared/patient';

/** The list's search and filters; kept by the shell while the user visits other views. */
export interface PatientListFilters {
  /** The search field as typed. */
  text: string;
  department: Department | null;
  onlyMine: boolean;
}

export const INITIAL_PATIENT_FILTERS: PatientListFilters = Object.freeze({
  text: '',
  department: null,
  onlyMine: false,
});

/** The list asks this long after the last change of the filters. */
export const PATIENT_SEARCH_DELAY_MS = 200;
/** Rows per page. */
export const PATIENT_PAGE_SIZE = 25;
/** A resting pointer selects its row after this long. */
export const HOVER_SELECT_MS = 150;

export interface PatientListPageProps {
  filters: PatientListFilters;
  onFiltersChange: (filters: PatientListFilters) => void;
  onOpen: (patient: PatientRef, breakGlass: BreakGlassRequest | null) => void;
}

interface ListResult {
  key: string;
  items: PatientListItem[];
  total: number;
  nextCursor: string | null;
  error: CommandError | null;
  loadingMore: boolean;
}

type QueryParts = [text: string, department: Department | null, onlyMine: boolean];

/** Filters that differ only by blanks around the text ask the same query. */
export function queryKey(filters: PatientListFilters): string {
  const parts: QueryParts = [filters.text.trim(), filters.department, filters.onlyMine];
  return JSON.stringify(parts);
}

function queryOf(key: string, cursor: string | null) {
  const [text, department, onlyMine] = JSON.parse(key) as QueryParts;
  return { text: text === '' ? null : text, department, onlyMyDepartment: onlyMine, cursor, limit: PATIENT_PAGE_SIZE };
}

/** The "Changed" cell: the time for today, else day and month. */
export function changedText(tr: Translator, lastActivity: string, now: Date = new Date()): string {
  const millis = parseTimestamp(lastActivity);
  if (Number.isNaN(millis)) return '';
  return toLocalDate(new Date(millis)) === toLocalDate(now)
    ? tr.dateTime(lastActivity).slice(-5)
    : tr.date(lastActivity).slice(0, 5);
}

/** The first view after sign-in: the patients this member may see, searched on the back end. */
export function PatientListPage({ filters, onFiltersChange, onOpen }: PatientListPageProps) {
  const tr = useTranslator();
  const heading = useViewFocus<HTMLHeadingElement>();
  const { session } = useSession();
  const api = useBackend();
  const { readClinical } = session.permissions;
  const { department: ownDepartment, role } = session.user;

  const key = queryKey(filters);
  const [result, setResult] = useState<ListResult | null>(null);
  const [selectedId, setSelectedId] = useState<string | null>(null);
  const [breakGlassFor, setBreakGlassFor] = useState<PatientListItem | null>(null);
  const nameButtons = useRef(new Map<string, HTMLButtonElement>());
  const body = useRef<HTMLTableSectionElement>(null);
  const preview = useRef<HTMLElement>(null);
  const hoverTimer = useRef<ReturnType<typeof setTimeout> | undefined>(undefined);
  const mounted = useRef(true);

  useEffect(() => {
    mounted.current = true;
    return () => {
      mounted.current = false;
      if (hoverTimer.current !== undefined) clearTimeout(hoverTimer.current);
    };
  }, []);

  useEffect(() => {
    let current = true;
    const timer = setTimeout(() => {
      api.listPatients(queryOf(key, null)).then(
        (page) => {
          if (!current) return;
          setResult({
            key,
            items: page.items,
            total: page.total,
            nextCursor: page.nextCursor,
            error: null,
            loadingMore: false,
          });
        },
        (failure: unknown) => {
          if (!current) return;
          const error = normalizeCommandError(failure);
          setResult({ key, items: [], total: 0, nextCursor: null, error, loadingMore: false });
        },
      );
    }, PATIENT_SEARCH_DELAY_MS);
    return () => {
      current = false;
      clearTimeout(timer);
    };
  }, [key, api]);

  const current = result !== null && result.key === key;
  const items = result?.items ?? [];
  const selected = items.find((item) => item.id === selectedId) ?? items[0];

  const loadMore = () => {
    if (!result || !current || result.loadingMore || result.nextCursor === null) return;
    const asked = result.key;
    setResult({ ...result, loadingMore: true, error: null });
    api.listPatients(queryOf(asked, result.nextCursor)).then(
      (page) => {
        if (!mounted.current) return;
        setResult((r) =>
          r && r.key === asked
            ? {
                ...r,
                items: [...r.items, ...page.items],
                total: page.total,
                nextCursor: page.nextCursor,
                loadingMore: false,
              }
            : r,
        );
      },
      (failure: unknown) => {
        if (!mounted.current) return;
        const error = normalizeCommandError(failure);
        // A locked answer has ended the session view already.
        if (error.code === 'locked') return;
        setResult((r) => (r && r.key === asked ? { ...r, loadingMore: false, error } : r));
      },
    );
  };

  const open = (item: PatientListItem) => {
    if (!readClinical) return;
    if (item.requiresBreakGlass) setBreakGlassFor(item);
    else onOpen({ id: item.id, name: item.fullName }, null);
  };

  const onBodyKeyDown = (event: KeyboardEvent<HTMLTableSectionElement>) => {
    if (event.key === 'Enter') {
      if (!selected) return;
      event.preventDefault();
      open(selected);
      return;
    }
    if (event.key !== 'ArrowDown' && event.key !== 'ArrowUp') return;
    if (items.length === 0) return;
    event.preventDefault();
    const index = selected ? items.indexOf(selected) : -1;
    const next = event.key === 'ArrowDown' ? Math.min(index + 1, items.length - 1) : Math.max(index - 1, 0);
    const item = items[next]!;
    setSelectedId(item.id);
    const button = nameButtons.current.get(item.id);
    if (button) {
      button.focus();
      if (typeof button.scrollIntoView === 'function') button.scrollIntoView({ block: 'nearest' });
    }
  };

  const focusInside = () => {
    const active = document.activeElement;
    return (!!body.current && body.current.contains(active)) || (!!preview.current && preview.current.contains(active));
  };
  const onRowEnter = (id: string) => {
    if (hoverTimer.current !== undefined) clearTimeout(hoverTimer.current);
    hoverTimer.current = setTimeout(() => {
      hoverTimer.current = undefined;
      if (mounted.current && !focusInside()) setSelectedId(id);
    }, HOVER_SELECT_MS);
  };
  const onRowLeave = () => {
    if (hoverTimer.current !== undefined) clearTimeout(hoverTimer.current);
    hoverTimer.current = undefined;
  };

  const setFilters = (change: Partial<PatientListFilters>) => onFiltersChange({ ...filters, ...change });
  const trimmed = filters.text.trim();
  const today = new Date();

  return (
    <section className="stack">
      <div className="list-head">
        <h1 ref={heading}>{tr.t('patients.title')}</h1>
        {current && <span className="list-count">{tr.tp('patients.count', result.total)}</span>}
      </div>

      <div className="filters">
        <label className="filter-field">
          <Icon name="search" />
          <input
            className="input"
            type="search"
            value={filters.text}
            placeholder={tr.t('patients.filter')}
            aria-label={tr.t('patients.filter')}
            spellCheck={false}
            autoComplete="off"
            onChange={(event) => setFilters({ text: event.target.value })}
          />
        </label>
        {ownDepartment !== null && (
          <div className="segmented" role="group" aria-label={tr.t('patients.scope')}>
            <button
              type="button"
              aria-pressed={filters.onlyMine}
              onClick={() => setFilters({ onlyMine: true, department: null })}
            >
              {tr.t('patients.mine', { department: tr.t(`department.${ownDepartment}`) })}
            </button>
            <button type="button" aria-pressed={!filters.onlyMine} onClick={() => setFilters({ onlyMine: false })}>
              {tr.t('patients.allDepartments')}
            </button>
          </div>
        )}
        {!filters.onlyMine && (
          <SelectField
            label={tr.t('patients.department')}
            value={filters.department ?? ''}
            placeholder={tr.t('patients.allDepartments')}
            options={DEPARTMENTS.map((value) => ({ value, label: tr.t(`department.${value}`) }))}
            onChange={(value) => setFilters({ department: value === '' ? null : (value as Department) })}
          />
        )}
      </div>

      {!readClinical && (
        <div className="alert-inline warning" role="note">
          <Icon name="lock" />
          <span>{role === 'admin' ? tr.t('patients.adminNotice') : tr.t('patients.awaitingGrantNotice')}</span>
        </div>
      )}

      {trimmed !== '' && (
        <div className="row">
          <span className="badge badge-accent">{tr.t('patients.searching', { query: trimmed })}</span>
          <button type="button" className="btn btn-sm btn-ghost" onClick={() => setFilters({ text: '' })}>
            <Icon name="close" size={14} />
            {tr.t('patients.clearSearch')}
          </button>
        </div>
      )}

      {result?.error && (
        <div className="alert-inline" role="alert">
          <Icon name="xCircle" />
          <span>{errorMessage(tr, result.error)}</span>
        </div>
      )}

      <div className="patients-layout">
        <div className="patients-list" aria-busy={!current}>
          {!current && <LoadingState label={tr.t('common.loading')} />}
          {current && items.length === 0 && !result.error && <p className="empty">{tr.t('patients.empty')}</p>}
          {items.length > 0 && (
            <table className="table patient-table">
              <colgroup>
                <col className="col-department" />
                <col />
                <col className="col-age" />
                <col className="col-born" />
                {readClinical && <col className="col-flags" />}
                {readClinical && <col className="col-changed" />}
              </colgroup>
              <thead>
                <tr>
                  <th scope="col">{tr.t('patients.colDepartment')}</th>
                  <th scope="col">{tr.t('patients.colPatient')}</th>
                  <th scope="col">{tr.t('patients.colAge')}</th>
                  <th scope="col">{tr.t('patients.colBirthDate')}</th>
                  {readClinical && <th scope="col">{tr.t('patients.colFlags')}</th>}
                  {readClinical && <th scope="col">{tr.t('patients.colChanged')}</th>}
                </tr>
              </thead>
              <tbody ref={body} onKeyDown={onBodyKeyDown}>
                {items.map((item) => (
                  <tr
                    key={item.id}
                    className={item === selected ? 'selected' : undefined}
                    onClick={readClinical ? () => open(item) : undefined}
                    onMouseEnter={() => onRowEnter(item.id)}
                    onMouseLeave={onRowLeave}
                  >
                    <td className="secondary">{tr.t(`department.${item.department}`)}</td>
                    <td>
                      {readClinical ? (
                        <button
                          type="button"
                          className="link-button patient-name"
                          aria-label={tr.t('patients.open', { name: item.fullName })}
                          ref={(node) => {
                            if (node) nameButtons.current.set(item.id, node);
                            else nameButtons.current.delete(item.id);
                          }}
                          onFocus={() => setSelectedId(item.id)}
                        >
                          {item.fullName}
                        </button>
                      ) : (
                        <span className="patient-name">{item.fullName}</span>
                      )}{' '}
                      {!item.demographicsVerified && (
                        <span className="badge badge-danger" title={tr.t('chart.demographicsUnverified')}>
                          <Icon name="alertTriangle" size={14} />
                          {tr.t('patients.demographicsUnverified')}
                        </span>
                      )}
                      {readClinical && item.requiresBreakGlass && (
                        <span className="badge" title={tr.t('patients.breakGlassHint')}>
                          <Icon name="lock" size={14} />
                          {tr.t('patients.breakGlass')}
                        </span>
                      )}
                    </td>
                    <td>{`${tr.number(item.age)} · ${tr.t(`sexShort.${item.sex}`)}`}</td>
                    <td className="num">{tr.date(item.birthDate)}</td>
                    {readClinical && <td>{item.flags && <ClinicalFlagList flags={item.flags} compact />}</td>}
                    {readClinical && (
                      <td className="num changed">
                        {item.flags?.lastActivity ? changedText(tr, item.flags.lastActivity, today) : ''}
                      </td>
                    )}
                  </tr>
                ))}
              </tbody>
            </table>
          )}
          {current && items.length > 0 && (
            <div className="row-between list-foot">
              <span className="muted">{tr.t('patients.shown', { shown: items.length, total: result.total })}</span>
              {result.nextCursor !== null && (
                <button type="button" className="btn btn-sm" disabled={result.loadingMore} onClick={loadMore}>
                  {result.loadingMore ? tr.t('common.loading') : tr.t('common.loadMore')}
                </button>
              )}
            </div>
          )}
          {readClinical && items.length > 0 && <p className="key-hints">{tr.t('patients.keys')}</p>}
        </div>

        {selected && (
          <aside className="preview" aria-label={tr.t('patients.preview')} ref={preview}>
            <h2 className="preview-name">{selected.fullName}</h2>
            <p className="preview-facts">
              {[tr.tp('age.years', selected.age), tr.t(`sex.${selected.sex}`), tr.date(selected.birthDate)].join(' · ')}
              <br />
              {[
                tr.t(`department.${selected.department}`),
                selected.bloodType === null
                  ? tr.t('chart.bloodUnknown')
                  : tr.t('chart.blood', { value: selected.bloodType }),
              ].join(' · ')}
            </p>
            {readClinical && (
              <div className="preview-marks">
                {selected.flags === null ? (
                  <span className="muted">{tr.t('patients.flagsWithheld')}</span>
                ) : hasClinicalFlags(selected.flags) ? (
                  <ClinicalFlagList flags={selected.flags} />
                ) : (
                  <span className="muted">{tr.t('patients.noFlags')}</span>
                )}
              </div>
            )}
            {readClinical && selected.flags?.lastActivity && (
              <p className="muted">{tr.t('patients.lastChange', { when: tr.dateTime(selected.flags.lastActivity) })}</p>
            )}
            {readClinical && selected.requiresBreakGlass && (
              <p className="preview-note">
                <Icon name="lock" size={16} />
                <span>{tr.t('patients.breakGlassPreview')}</span>
              </p>
            )}
            {readClinical && (
              <button type="button" className="btn btn-primary preview-open" onClick={() => open(selected)}>
                {tr.t('patients.openChart')}
                <kbd>↵</kbd>
              </button>
            )}
          </aside>
        )}
      </div>

      {breakGlassFor && (
        <BreakGlassDialog
          patientName={breakGlassFor.fullName}
          defaultReason="emergencyCare"
          onCancel={() => setBreakGlassFor(null)}
          onSubmit={(request) => {
            const patient = breakGlassFor;
            setBreakGlassFor(null);
            onOpen({ id: patient.id, name: patient.fullName }, request);
          }}
        />
      )}
    </section>
  );
}
