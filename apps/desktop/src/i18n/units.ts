import type { Language } from './languages';

const NBSP = '\u00a0';

/** How UCUM unit codes are shown in each language; a missing code shows as itself. */
export const UNIT_LABELS: Readonly<Record<Language, Readonly<Record<string, string>>>> = {
  uk: {
    'mm[Hg]': 'мм рт. ст.',
    '/min': '/хв',
    Cel: '°C',
    kg: 'кг',
    cm: 'см',
    'g/L': 'г/л',
    '10*9/L': '×10⁹/л',
    'mmol/L': 'ммоль/л',
    'umol/L': 'мкмоль/л',
    'U/L': 'Од/л',
    'mg/L': 'мг/л',
    '{INR}': '',
  },
  en: {
    'mm[Hg]': 'mmHg',
    '/min': '/min',
    Cel: '°C',
    kg: 'kg',
    cm: 'cm',
    'g/L': 'g/L',
    '10*9/L': '×10⁹/L',
    'mmol/L': 'mmol/L',
    'umol/L': 'µmol/L',
    'U/L': 'U/L',
    'mg/L': 'mg/L',
    '{INR}': '',
  },
};

/** The label of a UCUM unit code in a language, or the code itself. */
export function unitLabel(code: string, language: Language): string {
  const table = UNIT_LABELS[language];
  return Object.prototype.hasOwnProperty.call(table, code) ? (table[code] ?? code) : code;
}

/**
 * A formatted value with its unit label: the value alone for an empty label,
 * "75%" for a percentage in English, else the value, a no-break space and the label.
 */
export function formatMeasurement(value: string, label: string, language: Language): string {
  if (label === '') return value;
  if (label === '%' && language === 'en') return `${value}%`;
  return `${value}${NBSP}${label}`;
}
