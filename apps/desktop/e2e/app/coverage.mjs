// Which of the back end's commands no end-to-end flow calls. The runner collects the names the
// test build logged in every flow (commands-called.txt in its output folder); the commands are
// those of the dispatcher's table.
//
//   node e2e/app/coverage.mjs [<output folder of a run>]
//
// Prints the commands no flow called, one a line; exits 1 when there is any.

import { existsSync, readFileSync, readdirSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const CORE = join(here, '..', '..', 'shell', 'src', 'core');
const TABLE_START = 'kCommandTable = {{';
export const CALLED_FILE = 'commands-called.txt';

/** The command names of the dispatcher's table (in whichever source of the shell defines it), in its order. */
export function allCommands() {
  for (const name of readdirSync(CORE).filter((n) => n.endsWith('.cpp')).sort()) {
    const source = readFileSync(join(CORE, name), 'utf8');
    const start = source.indexOf(TABLE_START);
    if (start < 0) continue;
    const names = [...source.slice(start, source.indexOf('}};', start)).matchAll(/\{"([a-z_]+)",/g)].map((m) => m[1]);
    if (names.length > 0) return names;
  }
  // An empty list would read as "every command is called".
  throw new Error(`no command table (${TABLE_START}) found in ${CORE}`);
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
