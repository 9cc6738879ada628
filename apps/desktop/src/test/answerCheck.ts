// Checks a canned answer of the tests against the shell's description of the answers
// (answerShapes.ts, generated from apps/desktop/shell/answers.json), so that a key renamed in
// the description or in a canned answer fails a test instead of showing as a blank field.

import { ANSWER_SHAPES, type AnswerKey, type JsonKind } from './answerShapes';

function kindOf(value: unknown): JsonKind | 'null' | 'other' {
  if (value === null) return 'null';
  if (Array.isArray(value)) return 'array';
  switch (typeof value) {
    case 'string':
      return 'string';
    case 'number':
      return 'number';
    case 'boolean':
      return 'boolean';
    case 'object':
      return 'object';
    default:
      return 'other';
  }
}

function keyDifference(value: unknown, [, kind, nullable, type]: AnswerKey, at: string): string {
  const got = kindOf(value);
  if (got === 'null') return nullable ? '' : `${at}: null`;
  if (got !== kind) return `${at}: ${got}, described ${kind}`;
  if (type === '') return '';
  if (kind === 'object') return answerDifference(value, type, at);
  const items = value as unknown[];
  for (let i = 0; i < items.length; i += 1) {
    const difference = answerDifference(items[i], type, `${at}[${i}]`);
    if (difference !== '') return difference;
  }
  return '';
}

/**
 * The first place where `value` differs from the type `type` as a command result names it
 * (a described answer, `X[]`, `X | null`, `Page<X>`, `null`; other types are not looked into),
 * or '' when it fits. Keys may come in any order; none may be missing or extra.
 */
export function answerDifference(value: unknown, type: string, at: string = type): string {
  const t = type.trim();
  if (t === 'null') return value === null ? '' : `${at}: not null`;
  if (t.endsWith(' | null')) return value === null ? '' : answerDifference(value, t.slice(0, -7), at);
  if (t.endsWith('[]')) {
    if (!Array.isArray(value)) return `${at}: not an array`;
    for (let i = 0; i < value.length; i += 1) {
      const difference = answerDifference(value[i], t.slice(0, -2), `${at}[${i}]`);
      if (difference !== '') return difference;
    }
    return '';
  }
  const page = /^Page<(\w+)>$/.exec(t);
  if (page) {
    const shape: AnswerKey[] = [
      ['items', 'array', false, page[1]],
      ['nextCursor', 'string', true, ''],
      ['total', 'number', false, ''],
    ];
    return objectDifference(value, shape, at);
  }
  const shape = ANSWER_SHAPES[t];
  if (shape === undefined) return '';
  return objectDifference(value, shape, at);
}

function objectDifference(value: unknown, shape: readonly AnswerKey[], at: string): string {
  if (kindOf(value) !== 'object') return `${at}: not an object`;
  const object = value as Record<string, unknown>;
  const described = new Set(shape.map(([key]) => key));
  const extra = Object.keys(object).find((key) => !described.has(key));
  if (extra !== undefined) return `${at}.${extra}: not described`;
  for (const member of shape) {
    const [key] = member;
    if (!(key in object)) return `${at}.${key}: missing`;
    const difference = keyDifference(object[key], member, `${at}.${key}`);
    if (difference !== '') return difference;
  }
  return '';
}
