import { useCallback, useEffect, useRef, useState } from 'react';
import { moveFocusTo } from '../../components/viewFocus';
import type { ChartSection } from '../../shared/recordLists';

function smoothScroll(): ScrollBehavior {
  const reduce =
    typeof window.matchMedia === 'function' ? window.matchMedia('(prefers-reduced-motion: reduce)').matches : true;
  return typeof window.matchMedia === 'function' && !reduce ? 'smooth' : 'auto';
}

export interface ScrollSpy {
  /** The section the index marks. */
  active: ChartSection;
  /** Jumps to a section: scrolls it to the top and gives its heading the focus. */
  select: (section: ChartSection) => void;
  /** Marks the section of a record a source link scrolls to; the card does its own scrolling. */
  jumpToRecord: (section: ChartSection, recordId: string) => void;
  /** The ref callback each section's element is registered with. */
  register: (section: ChartSection) => (element: HTMLElement | null) => void;
}

/**
 * Follows the chart's scrolling: the section highest in the band near the top of
 * the scrolling content is the active one, at the very top the first section,
 * and a jump's own section while the band cannot name it.
 */
export function useScrollSpy(): ScrollSpy {
  const [active, setActive] = useState<ChartSection>('overview');
  const sections = useRef(new Map<ChartSection, HTMLElement>());
  // The section the last jump named (a key, the index, the palette or a source link).
  const jumped = useRef<ChartSection | null>(null);
  // The record a source link marked, while that link's jump is the last one.
  const sourceJump = useRef<string | null>(null);

  // A jump (a key, the index, a source link) names its section at once; the scroll it
  // starts is then followed by the scroll spy like any other.
  const select = useCallback((section: ChartSection) => {
    jumped.current = section;
    sourceJump.current = null;
    setActive(section);
    const element = sections.current.get(section);
    if (element && typeof element.scrollIntoView === 'function') {
      element.scrollIntoView({ block: 'start', behavior: smoothScroll() });
    }
    // The keyboard follows the jump: the section's heading takes the focus, so the next Tab
    // reaches the section's own actions.
    moveFocusTo(element?.querySelector<HTMLElement>('h2'), true);
  }, []);

  const jumpToRecord = useCallback((section: ChartSection, recordId: string) => {
    jumped.current = section;
    sourceJump.current = recordId;
    setActive(section);
  }, []);

  const register = useCallback(
    (section: ChartSection) => (element: HTMLElement | null) => {
      if (element) sections.current.set(section, element);
      else sections.current.delete(section);
    },
    [],
  );

  // Scroll spy: the highest intersecting section becomes the active one.
  useEffect(() => {
    if (typeof IntersectionObserver === 'undefined') return;
    const overview = sections.current.get('overview');
    const root = overview?.closest('.content') ?? null;
    // Two jumps end where the band cannot name their section, so the section the jump named
    // stays active there:
    // - a source link centres its record, and the section above may still cross the band: while
    //   the marked record is in view, its section is the active one;
    // - a section near the end of the chart may never reach the band's top, the content cannot
    //   scroll that far: while it is in view below the band's top and the scroll left cannot
    //   bring it up there, it is the active one.
    const keepsJump = (): boolean => {
      const target = jumped.current ? sections.current.get(jumped.current) : undefined;
      if (!root || !target) return false;
      const box = root.getBoundingClientRect();
      const card = sourceJump.current ? document.getElementById(`record-${sourceJump.current}`) : null;
      if (card) {
        const marked = card.getBoundingClientRect();
        if (marked.bottom > box.top && marked.top < box.bottom) return true;
      }
      if (root.scrollHeight <= root.clientHeight) return false;
      const bandTop = box.top + (box.bottom - box.top) * 0.2;
      const top = target.getBoundingClientRect().top;
      const left = root.scrollHeight - root.clientHeight - root.scrollTop;
      return top > bandTop && top < box.bottom && left < top - bandTop;
    };
    // At the very top of scrolling content the banner fills the band, which then holds no
    // section: the first section is the active one there, whatever was jumped to before.
    const atTop = (): boolean => !!root && root.scrollHeight > root.clientHeight && root.scrollTop <= 1;
    const showTop = () => setActive('overview');
    // The callback hears only of the sections whose state changed: keep the whole picture.
    const inBand = new Map<Element, number>();
    const observer = new IntersectionObserver(
      (entries) => {
        for (const entry of entries) {
          if (entry.isIntersecting) inBand.set(entry.target, entry.boundingClientRect.top);
          else inBand.delete(entry.target);
        }
        if (atTop()) {
          showTop();
          return;
        }
        let best: Element | null = null;
        let bestTop = Infinity;
        for (const [element, top] of inBand) {
          if (top < bestTop) {
            best = element;
            bestTop = top;
          }
        }
        if (!best) return;
        if (keepsJump()) {
          setActive(jumped.current!);
          return;
        }
        for (const [name, element] of sections.current) if (element === best) setActive(name);
      },
      { root, rootMargin: '-20% 0px -65% 0px' },
    );
    for (const element of sections.current.values()) observer.observe(element);
    // The scroll a jump starts may end after the last report.
    const onScroll = () => {
      if (atTop()) showTop();
      else if (keepsJump()) setActive(jumped.current!);
    };
    root?.addEventListener('scroll', onScroll, { passive: true });
    return () => {
      observer.disconnect();
      root?.removeEventListener('scroll', onScroll);
    };
  }, []);

  return { active, select, jumpToRecord, register };
}
