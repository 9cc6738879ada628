import { useId, useState } from 'react';
import type { CatalogCondition, Coding } from '../../api/types';
import { TextField } from '../../components/fields';
import { useTranslator } from '../../i18n';
import { codingDisplay } from '../../records';

export const ICD_MATCH_LIMIT = 50;

/** The catalogue rows whose code or either name holds the query, at most 50, in catalogue order. */
export function matchConditions(rows: readonly CatalogCondition[], query: string, locale: string): CatalogCondition[] {
  const needle = query.trim().toLocaleLowerCase(locale);
  const matches: CatalogCondition[] = [];
  for (const row of rows) {
    if (matches.length >= ICD_MATCH_LIMIT) break;
    if (needle === '' || [row.code, row.uk, row.en].some((text) => text.toLocaleLowerCase(locale).includes(needle))) {
      matches.push(row);
    }
  }
  return matches;
}

export interface IcdPickerProps {
  rows: readonly CatalogCondition[] | null;
  chosen: Coding | null;
  onChoose: (coding: Coding) => void;
  error?: string;
}

/** A search over the ICD-10 catalogue with a list of rows to pick from. */
export function IcdPicker({ rows, chosen, onChoose, error }: IcdPickerProps) {
  const tr = useTranslator();
  const [query, setQuery] = useState('');
  const listId = useId();
  const matches = rows ? matchConditions(rows, query, tr.locale) : [];
  return (
    <div className="span-2 stack-s">
      <TextField
        type="search"
        label={tr.t('form.icdSearch')}
        value={query}
        onChange={setQuery}
        aria-controls={listId}
        hint={
          chosen
            ? tr.t('form.icdSelected', { code: chosen.code, name: codingDisplay(chosen, tr) })
            : tr.t('form.icdPick')
        }
        error={error}
      />
      <div id={listId} role="listbox" className="picker-list" aria-label={tr.t('form.icdResults')}>
        {matches.length === 0 ? (
          <p className="empty">{tr.t('form.icdNoMatch')}</p>
        ) : (
          matches.map((row) => (
            <button
              key={row.code}
              type="button"
              role="option"
              className="picker-option"
              aria-selected={chosen?.code === row.code}
              onClick={() => onChoose({ system: 'icd10', code: row.code, display: row.uk, displayEn: row.en })}
            >
              <code>{row.code}</code> {tr.lang === 'uk' ? row.uk : row.en}
            </button>
          ))
        )}
      </div>
    </div>
  );
}
