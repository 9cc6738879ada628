import type { TranslationKey } from './dictionaries';

/**
 * The short English reason texts the back end puts into an `invalid` error,
 * each with the dictionary key of its message. Several texts share a key.
 * A test checks every row against the C++ sources; rows marked `pending` name
 * texts of commands the back end does not answer yet, and are checked only
 * once the mark is removed.
 */
export interface BackendReason {
  readonly text: string;
  readonly key: TranslationKey;
  readonly pending?: true;
}

export const BACKEND_REASONS: readonly BackendReason[] = Object.freeze([
  { text: 'required', key: 'reason.required' },
  { text: 'too long', key: 'reason.tooLong' },
  { text: 'in the future', key: 'reason.inFuture' },
  { text: 'before start', key: 'reason.beforeStart' },
  { text: 'outside the plausible range', key: 'reason.outOfRange' },
  { text: 'out of range', key: 'reason.outOfRange' },
  { text: 'too short', key: 'reason.tooShort' },
  { text: 'at least 10 characters', key: 'reason.justification' },
  { text: 'too long or contains control characters', key: 'reason.controlCharacter' },
  { text: 'control character', key: 'reason.controlCharacter' },
  { text: 'bidirectional control character', key: 'reason.controlCharacter' },
  { text: 'unknown ICD-10 code', key: 'reason.unknownCode' },
  { text: 'unknown LOINC code', key: 'reason.unknownCode' },
  { text: 'does not match the catalog', key: 'reason.unknownCode' },
  { text: 'does not match the code', key: 'reason.unitMismatch' },
  { text: 'was entered in error', key: 'reason.enteredInError' },
  { text: "kind can't change", key: 'reason.kindChange' },
  { text: 'fewer than 12 characters', key: 'reason.passphraseShort' },
  { text: 'contains the username', key: 'reason.containsUsername' },
  { text: 'too common', key: 'reason.tooCommon' },
  { text: 'one character repeated', key: 'reason.repeated' },
  { text: 'already taken', key: 'reason.taken' },
  { text: "3-32 characters: a-z first, then a-z, 0-9, '.', '_' or '-'", key: 'reason.username' },
  { text: 'required for clinical staff', key: 'reason.departmentRequired' },
  { text: 'not awaiting clinical access', key: 'reason.notAwaiting' },
  { text: 'yourself', key: 'reason.yourself' },
  { text: 'last doctor', key: 'reason.lastDoctor' },
  { text: 'last clinician', key: 'reason.lastClinician' },
  { text: 'typo', key: 'reason.codeTypo' },
] as const satisfies readonly BackendReason[]);

/**
 * The dictionary key of each reason text. The texts are matched exactly, case
 * and punctuation included.
 */
export const reasonKeys: Readonly<Record<string, TranslationKey>> = Object.freeze(
  Object.fromEntries(BACKEND_REASONS.map((row) => [row.text, row.key])),
);
