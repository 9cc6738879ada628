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
  { text: 'at least 10 characters', key: 'reason.justification', pending: true },
  { text: 'too long or contains control characters', key: 'reason.controlCharacter', pending: true },
  { text: 'control character', key: 'reason.controlCharacter' },
  { text: 'bidirectional control character', key: 'reason.controlCharacter' },
  { text: 'unknown ICD-10 code', key: 'reason.unknownCode' },
  { text: 'unknown LOINC code', key: 'reason.unknownCode' },
  { text: 'does not match the catalog', key: 'reason.unknownCode' },
  { text: 'does not match the code', key: 'reason.unitMismatch' },
  { text: 'was entered in error', key: 'reason.enteredInError', pending: true },
  { text: "kind can't change", key: 'reason.kindChange', pending: true },
  { text: 'fewer than 12 characters', key: 'reason.passphraseShort', pending: true },
  { text: 'contains the username', key: 'reason.containsUsername', pending: true },
  { text: 'too common', key: 'reason.tooCommon', pending: true },
  { text: 'one character repeated', key: 'reason.repeated', pending: true },
  { text: 'already taken', key: 'reason.taken', pending: true },
  { text: "3-32 characters: a-z first, then a-z, 0-9, '.', '_' or '-'", key: 'reason.username' },
  { text: 'required for clinical staff', key: 'reason.departmentRequired' },
  { text: 'not awaiting clinical access', key: 'reason.notAwaiting', pending: true },
  { text: 'yourself', key: 'reason.yourself', pending: true },
  { text: 'last doctor', key: 'reason.lastDoctor', pending: true },
  { text: 'last clinician', key: 'reason.lastClinician', pending: true },
  { text: 'typo', key: 'reason.codeTypo', pending: true },
] as const satisfies readonly BackendReason[]);

/**
 * The dictionary key of each reason text. The texts are matched exactly, case
 * and punctuation included.
 */
export const reasonKeys: Readonly<Record<string, TranslationKey>> = Object.freeze(
  Object.fromEntries(BACKEND_REASONS.map((row) => [row.text, row.key])),
);
