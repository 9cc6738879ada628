import { readdirSync, readFileSync } from 'node:fs';
import { dirname, join, relative } from 'node:path';
import { fileURLToPath } from 'node:url';
import { describe, expect, it } from 'vitest';
import { en, enPlurals } from './index';

// Every text a screen asks for by a literal key must exist. Screens call the
// translator as `tr.t('group.key', …)` or `tr.tp('group.key', count, …)` (any
// receiver, or a destructured `t`/`tp`); keys built in a template literal
// (`department.${value}`) must at least start like some key.

const I18N = dirname(fileURLToPath(import.meta.url));
const SRC = dirname(I18N);

function sourceFiles(dir: string): string[] {
  const found: string[] = [];
  for (const entry of readdirSync(dir, { withFileTypes: true })) {
    const path = join(dir, entry.name);
    if (entry.isDirectory()) {
      if (entry.name !== 'node_modules' && path !== I18N) found.push(...sourceFiles(path));
    } else if (/\.tsx?$/.test(entry.name) && !/\.test\.tsx?$/.test(entry.name) && !entry.name.endsWith('.d.ts')) {
      found.push(path);
    }
  }
  return found;
}

export interface TranslationCall {
  fn: 't' | 'tp';
  key: string;
  /** True when the key is a template literal with substitutions; `key` is then its fixed start. */
  prefixOnly: boolean;
  line: number;
}

const CALL = /(?<![\w$])(tp|t)\(\s*(?:'([^'\\\n]*)'|"([^"\\\n]*)"|`([^`\\]*)`)/g;

/** The translation calls of one source text whose first argument is a literal. */
export function translationCalls(source: string): TranslationCall[] {
  const calls: TranslationCall[] = [];
  for (const match of source.matchAll(CALL)) {
    const literal = match[2] ?? match[3] ?? match[4] ?? '';
    const substitution = match[4] !== undefined ? literal.indexOf('${') : -1;
    calls.push({
      fn: match[1] as 't' | 'tp',
      key: substitution >= 0 ? literal.slice(0, substitution) : literal,
      prefixOnly: substitution >= 0,
      line: source.slice(0, match.index).split('\n').length,
    });
  }
  return calls;
}

describe('translationCalls', () => {
  it('finds the call forms screens use', () => {
    const source = [
      "tr.t('a.b'); t(\"c.d\", { x: 1 }); translator.tp('e.f', n);",
      'tr.t(`g.${kind}`); tr.t(`h.i`);',
      "tr.t(\n  'j.k',\n);",
      "format('x.y'); it('does not count'); const at = list.at(0);",
      'tr.t(key);',
    ].join('\n');
    expect(translationCalls(source).map((c) => [c.fn, c.key, c.prefixOnly, c.line])).toEqual([
      ['t', 'a.b', false, 1],
      ['t', 'c.d', false, 1],
      ['tp', 'e.f', false, 1],
      ['t', 'g.', true, 2],
      ['t', 'h.i', false, 2],
      ['t', 'j.k', false, 3],
    ]);
  });
});

describe('keys used by the interface', () => {
  const files = sourceFiles(SRC);
  const textKeys = Object.keys(en);
  const pluralKeys = Object.keys(enPlurals);
  const calls = files.flatMap((file) =>
    translationCalls(readFileSync(file, 'utf8')).map((call) => ({ ...call, file: relative(SRC, file) })),
  );

  it('finds the screens and their calls', () => {
    expect(files.length).toBeGreaterThan(0);
    expect(calls.length).toBeGreaterThan(0);
  });

  it('exist in the dictionaries', () => {
    const missing = calls
      .filter((call) => {
        const keys = call.fn === 't' ? textKeys : pluralKeys;
        return call.prefixOnly ? !keys.some((key) => key.startsWith(call.key)) : !keys.includes(call.key);
      })
      .map((call) => `${call.file}:${call.line} ${call.fn}('${call.key}${call.prefixOnly ? '${…}' : ''}')`);
    expect(missing).toEqual([]);
  });
});
