import type { Language } from '../api/types';
import { Icon } from '../components/Icon';
import { useToast } from '../components/Toast';
import { errorMessage, LANGUAGES, useTranslator } from '../i18n';
import { useSettings } from './settings';

/** Shows and changes the interface language. */
export function LanguageSwitch() {
  const tr = useTranslator();
  const toast = useToast();
  const { settings, save } = useSettings();

  const choose = (language: Language) => {
    if (language === settings.language) return;
    save({ ...settings, language }).catch((failure: unknown) => {
      toast('error', errorMessage(tr, failure));
    });
  };

  return (
    <div className="row">
      <Icon name="globe" />
      <div className="segmented" role="group" aria-label={tr.t('login.language')}>
        {LANGUAGES.map((language) => (
          <button
            key={language}
            type="button"
            lang={language}
            aria-pressed={language === settings.language}
            onClick={() => choose(language)}
          >
            {language === 'uk' ? tr.t('language.uk') : tr.t('language.en')}
          </button>
        ))}
      </div>
    </div>
  );
}
