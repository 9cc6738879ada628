// Which of the back end's commands no end-to-end flow calls. The runner collects the names the
// test build logged in every flow (commands-called.txt in its output folder); the commands are
// those of the dispatcher's table.
//
//   node e2e/app/coverage.mjs [<output folder of a run>]
//
// Prints the commands no flow called, one a line; exits 1 when there is any.

import { existsSync, readFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const TABLE = join(here, '..', '..', 'shell', 'src', 'core', 'dispatcher.cpp');
export const CALLED_FILE = 'commands-called.txt';

/** The command names of the dispatcher's table, in its order. */
export function allCommands() {
  const source = readFileSync(TABLE, 'utf8');
  const table = source.slice(source.indexOf('kCommandTable = {{'), source.indexOf('}};', source.indexOf('kCommandTable = {{')));
  return [...table.matchAll(/\{"([a-z_]+)",/g)].map((m) => m[1]);
}

/** The commands of the table that are not among `called`. */
export function uncalled(called) {
  const seen = new Set(called);
  return allCommands().filter((name) => !seen.has(name));
}

if (process.argv[1] && resolve(process.argv[1]) === fileURLToPath(import.meta.url)) {
  const out = resolve(process.argv[2] ?? process.env.HV_E2E_OUT ?? join(tmpdir(), 'halvorium-e2e-app'));
  const file = join(out, CALLED_FILE);
  if (!existsSync(file)) {
    console.error(`no ${file}: run the flows first (node e2e/app/run.mjs --out ${out})`);
    process.exit(2);
  }
  const left = uncalled(readFileSync(file, 'utf8').split('\n').filter(Boolean));
  console.log(`${allCommands().length - left.length} of ${allCommands().length} commands are called by a flow`);
  for (const name of left) console.log(`not called: ${name}`);
  process.exit(left.length > 0 ? 1 : 0);
}
