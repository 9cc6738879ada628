import { useEffect, useRef, type RefObject } from 'react';

/**
 * True when the user is already at work: typing into a field somewhere on the page, or inside an
 * open dialog. A view that arrives later (a chart that was still loading) leaves the focus there.
 */
function focusBusy(): boolean {
  if (document.querySelector('[role="dialog"], [role="alertdialog"]') !== null) return true;
  const active = document.activeElement;
  if (!(active instanceof HTMLElement) || !active.isConnected) return false;
  return active.isContentEditable || active.matches('input, textarea, select');
}

/**
 * Moves the keyboard focus to an element of a view that just opened, or to a section the user
 * jumped to: the element becomes focusable by script and takes the focus without scrolling (the
 * caller scrolls as it sees fit). Returns whether the focus moved.
 */
export function moveFocusTo(element: HTMLElement | null | undefined, force = false): boolean {
  if (!element || !element.isConnected) return false;
  if (!force && focusBusy()) return false;
  if (!element.hasAttribute('tabindex')) element.setAttribute('tabindex', '-1');
  element.focus({ preventScroll: true });
  return document.activeElement === element;
}

/**
 * The element of a view that takes the focus once, when the view opens (its heading, as a rule):
 * a view change would otherwise leave the focus on the page body or on the control that led away.
 * `ready` holds the move back until the element is the view's own (a chart loads first).
 */
export function useViewFocus<T extends HTMLElement>(ready = true): RefObject<T> {
  const ref = useRef<T>(null);
  const done = useRef(false);
  useEffect(() => {
    if (!ready || done.current || !ref.current) return;
    done.current = true;
    moveFocusTo(ref.current);
  });
  return ref;
}
