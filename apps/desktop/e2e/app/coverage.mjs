// Which of the back end's commands no end-to-end flow calls. The runner collects the names the
// test build logged in every flow (commands-called.txt in its output folder); the commands are
// those of the command description (commands.json beside this file, generated from
// apps/desktop/shell/commands.json by scripts/gen-contract.py).
//
//   node e2e/app/coverage.mjs [<output folder of a run>]
//
// Prints the commands no flow called, one a line; exits 1 when there is any.

import { existsSync, readFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { dirname, join, resolve } from 'node:path';
import { fileURLToPath } from 'node:url';

const here = dirname(fileURLToPath(import.meta.url));
const LIST = join(here, 'commands.json');
export const CALLED_FILE = 'commands-called.txt';

/** The command names of the command description, in the dispatcher's order. */
export function allCommands() {
  const names = JSON.parse(readFileSync(LIST, 'utf8')).commands;
  // An empty list would read as "every command is called".
  if (!Array.isArray(names) || names.length === 0) throw new Error(`no commands in ${LIST}`);
  return names;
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
