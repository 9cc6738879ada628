/** A parameter object for the `{name}` placeholders of a text. */
export type TextParams = Readonly<Record<string, unknown>>;

const PLACEHOLDER = /\{([A-Za-z0-9_]+)\}/g;

/**
 * Replaces every `{name}` by the text form of `params[name]`. A placeholder
 * whose parameter is undefined is left as written, braces included; null and
 * every other value are turned into text.
 */
export function interpolate(text: string, params?: TextParams): string {
  if (params === undefined || params === null) return text;
  return text.replace(PLACEHOLDER, (whole: string, name: string) => {
    if (!Object.prototype.hasOwnProperty.call(params, name)) return whole;
    const value = params[name];
    return value === undefined ? whole : String(value);
  });
}

/** The placeholder names of a text, each once, in order of first appearance. */
export function placeholdersOf(text: string): string[] {
  const names: string[] = [];
  for (const match of text.matchAll(PLACEHOLDER)) {
    const name = match[1] ?? '';
    if (!names.includes(name)) names.push(name);
  }
  return names;
}
