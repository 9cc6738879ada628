import { createContext, useCallback, useContext, useEffect, useRef, useState, type ReactNode } from 'react';
import { useTranslator, type TextParams, type Translator, type TranslationKey } from '../i18n';
import { Icon, type IconName } from './Icon';

export type ToastKind = 'success' | 'error' | 'info';

/**
 * A toast's text: ready text, or a dictionary key (with its parameters) that is
 * looked up in the language in force whenever the toast is drawn, so a toast
 * shown just before a language change reads in the new language.
 */
export type ToastText = string | { key: TranslationKey; params?: TextParams };

export interface Toast {
  id: number;
  kind: ToastKind;
  text: ToastText;
}

export type ShowToast = (kind: ToastKind, text: ToastText) => void;

function toastText(tr: Translator, text: ToastText): string {
  return typeof text === 'string' ? text : tr.t(text.key, text.params);
}

/** How long a toast stays on screen. */
export const TOAST_LIFETIME_MS = 6000;
/** At most this many toasts are shown; older ones are dropped at once. */
export const MAX_TOASTS = 4;

const KIND_ICONS: Record<ToastKind, IconName> = {
  success: 'checkCircle',
  error: 'xCircle',
  info: 'info',
};

const noop: ShowToast = () => {};
const ToastContext = createContext<ShowToast>(noop);

export function ToastProvider({ children }: { children?: ReactNode }) {
  const tr = useTranslator();
  const [toasts, setToasts] = useState<Toast[]>([]);
  const counter = useRef(0);
  const timers = useRef(new Set<ReturnType<typeof setTimeout>>());

  useEffect(() => {
    const pending = timers.current;
    return () => {
      pending.forEach(clearTimeout);
      pending.clear();
    };
  }, []);

  const remove = useCallback((id: number) => {
    setToasts((list) => (list.some((t) => t.id === id) ? list.filter((t) => t.id !== id) : list));
  }, []);

  const show = useCallback<ShowToast>(
    (kind, text) => {
      counter.current += 1;
      const id = counter.current;
      setToasts((list) => [...list.slice(-(MAX_TOASTS - 1)), { id, kind, text }]);
      const timer = setTimeout(() => {
        timers.current.delete(timer);
        remove(id);
      }, TOAST_LIFETIME_MS);
      timers.current.add(timer);
    },
    [remove],
  );

  return (
    <ToastContext.Provider value={show}>
      {children}
      <div className="toast-region" role="status" aria-live="polite">
        {toasts.map((toast) => (
          <div key={toast.id} className={`toast toast-${toast.kind}`}>
            <Icon name={KIND_ICONS[toast.kind]} size={18} />
            <span className="grow">{toastText(tr, toast.text)}</span>
            <button
              type="button"
              className="icon-btn"
              aria-label={tr.t('common.close')}
              onClick={() => remove(toast.id)}
            >
              <Icon name="close" size={14} />
            </button>
          </div>
        ))}
      </div>
    </ToastContext.Provider>
  );
}

/** The show function of the nearest toast host; a no-op outside any. */
export function useToast(): ShowToast {
  return useContext(ToastContext);
}
