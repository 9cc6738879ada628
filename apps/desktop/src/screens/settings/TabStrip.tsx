import { useRef, type KeyboardEvent, type ReactNode } from 'react';

export interface TabItem<T extends string> {
  id: T;
  label: ReactNode;
  count?: number;
}

/** A row of tabs; the arrow keys, Home and End move the choice and the focus. */
export function TabStrip<T extends string>({
  items,
  active,
  onChange,
  label,
  idBase,
}: {
  items: readonly TabItem<T>[];
  active: T;
  onChange: (id: T) => void;
  label: string;
  idBase: string;
}) {
  const strip = useRef<HTMLDivElement>(null);

  const onKeyDown = (event: KeyboardEvent<HTMLDivElement>) => {
    if (items.length === 0) return;
    const at = Math.max(
      0,
      items.findIndex((item) => item.id === active),
    );
    let next: number;
    switch (event.key) {
      case 'ArrowRight':
        next = (at + 1) % items.length;
        break;
      case 'ArrowLeft':
        next = (at - 1 + items.length) % items.length;
        break;
      case 'Home':
        next = 0;
        break;
      case 'End':
        next = items.length - 1;
        break;
      default:
        return;
    }
    event.preventDefault();
    const id = items[next]!.id;
    onChange(id);
    strip.current?.querySelector<HTMLButtonElement>(`[id="${idBase}-tab-${id}"]`)?.focus();
  };

  return (
    <div className="tabs" role="tablist" aria-label={label} ref={strip} onKeyDown={onKeyDown}>
      {items.map((item) => {
        const selected = item.id === active;
        return (
          <button
            key={item.id}
            type="button"
            role="tab"
            className="tab"
            id={`${idBase}-tab-${item.id}`}
            aria-selected={selected}
            aria-controls={`${idBase}-panel-${item.id}`}
            tabIndex={selected ? 0 : -1}
            onClick={() => onChange(item.id)}
          >
            {item.label}
            {item.count !== undefined && (
              <>
                {' '}
                <span className="count">{item.count}</span>
              </>
            )}
          </button>
        );
      })}
    </div>
  );
}

export function TabPanel({ idBase, id, children }: { idBase: string; id: string; children?: ReactNode }) {
  return (
    <div className="tab-panel" role="tabpanel" id={`${idBase}-panel-${id}`} aria-labelledby={`${idBase}-tab-${id}`}>
      {children}
    </div>
  );
}
