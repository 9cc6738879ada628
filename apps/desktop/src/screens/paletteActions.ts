import { createContext, useContext, useEffect } from 'react';
import type { IconName } from '../components/Icon';

/** One thing the command palette offers besides patients. */
export interface PaletteAction {
  /** Unique within the list: `go-…` and `lock` for the shell, `section-…` for the chart. */
  id: string;
  /** The translated text shown and searched. */
  label: string;
  icon: IconName;
  /** `sections`: parts of the current page; `actions`: everything else. */
  group: 'sections' | 'actions';
  /** A shortcut shown as a key cap after the label. */
  keys?: string;
  run: () => void;
}

/** Set by the application shell: replaces the actions of the current page. */
export const PageActionsContext = createContext<((actions: readonly PaletteAction[]) => void) | null>(null);

const NONE: readonly PaletteAction[] = Object.freeze([]);

/**
 * A page offers its actions in the palette. A new list value replaces the
 * page's actions; when the page goes away they are emptied. Outside the
 * shell this does nothing.
 */
export function usePaletteActions(actions: readonly PaletteAction[]): void {
  const setPageActions = useContext(PageActionsContext);
  useEffect(() => {
    if (!setPageActions) return;
    setPageActions(actions);
  }, [setPageActions, actions]);
  useEffect(() => {
    if (!setPageActions) return;
    return () => setPageActions(NONE);
  }, [setPageActions]);
}
