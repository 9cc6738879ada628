import { createContext, useContext, type ReactNode } from 'react';
import { DEFAULT_LANGUAGE, type Language } from './languages';
import { getTranslator, type Translator } from './translator';

const TranslatorContext = createContext<Translator>(getTranslator(DEFAULT_LANGUAGE));

/** Gives everything below it the translator of `language`. */
export function TranslatorProvider({ language, children }: { language: Language; children?: ReactNode }) {
  return <TranslatorContext.Provider value={getTranslator(language)}>{children}</TranslatorContext.Provider>;
}

/** The translator of the nearest provider (Ukrainian without one). */
export function useTranslator(): Translator {
  return useContext(TranslatorContext);
}
