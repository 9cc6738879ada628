import { useLayoutEffect, useRef } from 'react';

export type FieldErrorMap = Readonly<Partial<Record<string, string>>>;

interface Pinned {
  errors: FieldErrorMap;
  values: Readonly<Record<string, unknown>>;
}

/**
 * Drops a field's error as soon as the field is edited. The errors are pinned
 * to the field values they were first shown with; a field whose value then
 * differs loses its error, the others keep theirs. Every new error map (each
 * check and each refusal makes one) is pinned afresh, so a repeated check
 * shows its error again even when the text is the same.
 *
 * `fieldValues` holds each field's current value under the field's error
 * slot; the values are compared one by one by identity, so pass state values,
 * not values built anew on every render (the object around them may be new).
 */
export function useErrorsClearedOnEdit<E extends FieldErrorMap>(
  errors: E,
  setErrors: (errors: E) => void,
  fieldValues: object,
): void {
  const pinned = useRef<Pinned | null>(null);
  useLayoutEffect(() => {
    const values = fieldValues as Readonly<Record<string, unknown>>;
    const pin = pinned.current;
    if (pin === null || pin.errors !== errors) {
      pinned.current = { errors, values: { ...values } };
      return;
    }
    const kept: Record<string, string> = {};
    let dropped = false;
    for (const [slot, message] of Object.entries(errors)) {
      if (message === undefined) continue;
      if (slot in values && !Object.is(values[slot], pin.values[slot])) dropped = true;
      else kept[slot] = message;
    }
    if (dropped) setErrors(kept as E);
  });
}
