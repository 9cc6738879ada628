import { Fragment, type ReactNode } from 'react';
import { Dialog } from '../components/Dialog';
import { useTranslator, type TranslationKey } from '../i18n';

/** The shortcuts, in the order the help lists them; `range` joins two key caps with an en dash. */
const SHORTCUTS: ReadonlyArray<{ keys: readonly string[]; range?: boolean; text: TranslationKey }> = [
  { keys: ['Ctrl', 'K'], text: 'keys.search' },
  { keys: ['1', '7'], range: true, text: 'keys.sections' },
  { keys: ['↑', '↓'], text: 'keys.choose' },
  { keys: ['↵'], text: 'keys.open' },
  { keys: ['J', 'K'], text: 'keys.notes' },
  { keys: ['+', '−'], text: 'keys.size' },
  { keys: ['Esc'], text: 'keys.close' },
  { keys: ['?'], text: 'keys.help' },
];

function keyCaps(keys: readonly string[], range: boolean): ReactNode {
  return keys.map((key, index) => (
    <Fragment key={key}>
      {index > 0 && (range ? ' – ' : ' ')}
      <kbd>{key}</kbd>
    </Fragment>
  ));
}

/** The keyboard shortcuts of the application, opened with "?". */
export function KeyboardHelp({ onClose }: { onClose: () => void }) {
  const tr = useTranslator();
  return (
    <Dialog title={tr.t('keys.title')} onClose={onClose}>
      <dl className="key-map">
        {SHORTCUTS.map(({ keys, range = false, text }) => (
          <Fragment key={text}>
            <dt>{keyCaps(keys, range)}</dt>
            <dd>{tr.t(text)}</dd>
          </Fragment>
        ))}
      </dl>
      <p className="muted">{tr.t('keys.layout')}</p>
    </Dialog>
  );
}
