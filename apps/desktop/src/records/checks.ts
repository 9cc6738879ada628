// The checks the page makes on free text before it sends a record, a change
// reason or a break-glass justification. They mirror the back end's rules and,
// where they differ, are the stricter.

import { codePointLength, type TranslationKey } from '../i18n';

/** A failed check names the text of its message; a passing one gives null. */
export type TextCheck = Extract<
  TranslationKey,
  'reason.required' | 'reason.tooLong' | 'reason.controlCharacter' | 'reason.tooShort'
> | null;

/** Marks that reorder text: the Arabic letter mark, the directional marks, embeddings, overrides and isolates. */
function isBidiControl(cp: number): boolean {
  return (
    cp === 0x061c || cp === 0x200e || cp === 0x200f || (cp >= 0x202a && cp <= 0x202e) || (cp >= 0x2066 && cp <= 0x2069)
  );
}

/** True for a code point no field may hold; TAB, LF and CR only in a multi-line field. */
export function isForbiddenCodePoint(cp: number, multiline: boolean): boolean {
  if (isBidiControl(cp)) return true;
  if (multiline && (cp === 0x09 || cp === 0x0a || cp === 0x0d)) return false;
  return cp <= 0x1f || (cp >= 0x7f && cp <= 0x9f);
}

export interface TextFieldRules {
  required?: boolean;
  multiline?: boolean;
}

/** Required, then length (of the text as typed), then forbidden characters. */
export function checkTextField(text: string, maxLength: number, rules: TextFieldRules = {}): TextCheck {
  const { required = true, multiline = false } = rules;
  if (text.trim() === '') return required ? 'reason.required' : null;
  if (codePointLength(text) > maxLength) return 'reason.tooLong';
  for (const char of text) {
    if (isForbiddenCodePoint(char.codePointAt(0) ?? 0, multiline)) return 'reason.controlCharacter';
  }
  return null;
}

/** The reason of an amendment or of marking a record entered in error: 5 to 500 characters. */
export function checkChangeReason(text: string): TextCheck {
  if (codePointLength(text.trim()) < 5) return 'reason.tooShort';
  return checkTextField(text, 500);
}

/** An optional field's value: null when only white space, else the trimmed text. */
export function optionalText(text: string): string | null {
  const trimmed = text.trim();
  return trimmed === '' ? null : trimmed;
}

/** True when some field holds a message. */
export function hasErrors(errors: Readonly<Record<string, string | null | undefined>>): boolean {
  return Object.values(errors).some((message) => typeof message === 'string' && message !== '');
}
