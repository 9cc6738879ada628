// End-to-end tests of the real program: the test build of the shell (same asset scheme, policy
// and dispatcher; automation only in that build), driven by WebKitWebDriver under an X server,
// each flow on a data folder of its own.
//
//   node e2e/app/run.mjs --program <halvorium-e2e> [--out <folder>] [--only <text>[|<text>...]]
//                        [--lanes <n>]
//
// Needs a display (run it under `xvfb-run -a`). Screenshots go to --out, or $HV_E2E_OUT, or
// halvorium-e2e-app in the temporary folder. A flow whose commands the back end does not answer
// yet is skipped and listed; HV_E2E_STRICT=1 counts a skipped flow as a failure.
//
// The flows spend most of their time waiting on the window (a passphrase hash, a timer, a redraw),
// so they run in lanes side by side: --lanes, or $HV_E2E_LANES, of them (2 unless told), each on
// an X server of its own (the first on the display it was given, the others on Xvfb servers it
// starts), so that each window is the only one on its screen and keeps the keyboard focus. A flow's
// lines are printed together when it ends.

import { spawn } from 'node:child_process';
import { mkdirSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join, resolve } from 'node:path';
import { ACCEPTED, acceptedSeen } from './axe.mjs';
import { FLOWS as ADMIN_FLOWS } from './flows_admin.mjs';
import { CALLED_FILE, uncalled } from './coverage.mjs';
import { FLOWS as CHART_FLOWS } from './flows_chart.mjs';
import { FLOWS as START_FLOWS } from './flows.mjs';
import { demoTemplateCalls } from './common.mjs';
import { App, equal, lane, makeHome, removeHome } from './harness.mjs';

const args = process.argv.slice(2);
const option = (name) => {
  const i = args.indexOf(name);
  return i >= 0 ? args[i + 1] : undefined;
};
const program = option('--program') && resolve(option('--program'));
const out = resolve(option('--out') ?? process.env.HV_E2E_OUT ?? join(tmpdir(), 'halvorium-e2e-app'));
const only = option('--only');
const strict = process.env.HV_E2E_STRICT === '1';
// The whole run is bounded: a flow that hangs must not hold CI.
const FLOW_LIMIT_MS = Number(process.env.HV_E2E_FLOW_LIMIT_MS ?? 180000);
const LANES = Number(option('--lanes') ?? process.env.HV_E2E_LANES ?? 2);

if (!program) {
  console.error('usage: node e2e/app/run.mjs --program <halvorium-e2e> [--out <folder>] [--only <text>]');
  process.exit(2);
}
if (!process.env.DISPLAY) {
  console.error('no display: run under xvfb-run -a');
  process.exit(2);
}
if (!Number.isInteger(LANES) || LANES < 1) {
  console.error('--lanes takes a whole number of at least 1');
  process.exit(2);
}
mkdirSync(out, { recursive: true });

/** An Xvfb server of the same screen as the first lane's, on a display number it picks itself. */
async function startXServer() {
  const child = spawn('Xvfb', ['-displayfd', '3', '-nolisten', 'tcp', '-screen', '0', '1600x1000x24'], {
    stdio: ['ignore', 'ignore', 'pipe', 'pipe'],
  });
  let errors = '';
  child.stderr.on('data', (chunk) => {
    errors = (errors + chunk).slice(-2000);
  });
  const display = await new Promise((ok, fail) => {
    let text = '';
    child.stdio[3].on('data', (chunk) => {
      text += chunk;
      if (text.includes('\n')) ok(`:${text.trim()}`);
    });
    child.on('error', fail);
    child.on('exit', (code) => fail(new Error(`Xvfb ended at start (exit code ${code}): ${errors}`)));
  });
  return { display, stop: () => child.kill('SIGTERM') };
}

/**
 * Which of the commands is answered by the back end: a call that the dispatcher does not know is
 * refused with the text "Command <name> not found". Every probe runs in a throw-away folder, with
 * no arguments (so a known command refuses them or finds no vault and no session), and a call
 * still running after a while counts as answered.
 */
async function probe(commands) {
  const served = new Set();
  if (commands.length === 0) return served;
  const home = makeHome('hv-e2e-probe-');
  const app = await App.start({ program, home, log: () => {} });
  try {
    const answers = await app.session.scriptAsync(
      `const [names, done] = arguments;
       Promise.all(names.map((name) => Promise.race([
         window.__HALVORIUM__.invoke(name, {}).then(() => 'answered', (e) =>
           typeof e === 'string' && e === 'Command ' + name + ' not found' ? 'unknown' : 'answered'),
         new Promise((ok) => setTimeout(() => ok('answered'), 3000)),
       ]))).then(done);`,
      commands,
    );
    commands.forEach((name, i) => {
      if (answers[i] === 'answered') served.add(name);
    });
    // Which way the flows run: the program says whether its web content is sandboxed.
    const sandbox = /halvorium-e2e: web process sandbox ([^\n]*)/.exec(app.driver.output());
    console.log(`web process sandbox: ${sandbox ? sandbox[1] : 'not reported'}`);
  } finally {
    await app.stop();
    removeHome(home);
  }
  return served;
}

function withLimit(promise, ms, what) {
  let timer;
  return Promise.race([
    promise.finally(() => clearTimeout(timer)),
    new Promise((_, fail) => {
      timer = setTimeout(() => fail(new Error(`${what} took longer than ${ms} ms`)), ms);
    }),
  ]);
}

const FLOWS = [...START_FLOWS, ...CHART_FLOWS, ...ADMIN_FLOWS];
// --only takes one text, or several separated by |.
const chosen = FLOWS.filter((f) => !only || only.split('|').some((text) => f.name.includes(text)));
// The command that makes a demo vault is left out of the probe: a known one would start
// generating a vault. It comes with the vault service, as creating a vault does.
const stand_ins = { create_demo_vault: 'create_vault' };
const needed = [...new Set(chosen.flatMap((f) => f.needs.map((n) => stand_ins[n] ?? n)))];
const started = Date.now();
const served = await probe(needed);
console.log(`back end answers ${served.size} of the ${needed.length} commands the flows need`);

let failed = 0;
const skipped = [];
// Every command some flow's page called (the test build logs them), for the coverage list.
const called = new Set();

async function runFlow(flow) {
  const missing = flow.needs.filter((n) => !served.has(stand_ins[n] ?? n));
  if (missing.length > 0) {
    skipped.push(flow.name);
    console.log(`SKIP ${flow.name}\n  the back end does not answer yet: ${missing.join(', ')}`);
    return;
  }
  // The flow's lines, printed together when it ends (the other lanes print theirs meanwhile).
  const lines = [];
  const log = (line) => lines.push(`  ${line}`);
  const home = makeHome();
  const t0 = Date.now();
  let app;
  try {
    // A flow may name a longer limit of its own (one that may generate the shared demo vault first).
    const limit = flow.limitMs ?? FLOW_LIMIT_MS;
    // A flow that starts from a prepared vault has its folder filled first, so that the program
    // starts once on it (and not once on an empty folder, then again).
    const prepared = flow.prepare
      ? await withLimit(flow.prepare({ program, home, log }), limit, `${flow.name}: its folder`)
      : null;
    app = await App.start({ program, home, log });
    app.prepared = prepared;
    await withLimit(flow.run({ app, program, home, out, log }), limit, flow.name);
    const record = await app.record();
    equal(record.violations, [], 'content-security-policy violations');
    equal(record.errors, [], 'script errors');
    // Only the screens' own areas scroll: the window stays where it is.
    equal(await app.watchWindowScroll(), 0, "the window's own scroll position since the last page load");
    lines.push(`ok   ${flow.name} (${((Date.now() - t0) / 1000).toFixed(1)} s)`);
  } catch (failure) {
    failed += 1;
    lines.push(
      `FAIL ${flow.name}\n  ${String(failure.stack ?? failure)
        .split('\n')
        .join('\n  ')}`,
    );
    if (app) {
      try {
        const file = await app.screenshot(out, `failed-${FLOWS.indexOf(flow)}`);
        lines.push(`  screenshot: ${file}`);
      } catch {
        // No window left to show.
      }
    }
  } finally {
    if (app) await app.stop();
    for (const [name] of app ? app.calls() : []) called.add(name);
    for (const name of demoTemplateCalls) called.add(name);
    removeHome(home);
    console.log(lines.join('\n'));
  }
}

// Each lane takes the next flow in order when it is free.
const servers = [];
try {
  const displays = [process.env.DISPLAY];
  for (let i = 1; i < Math.min(LANES, chosen.length); i++) {
    const server = await startXServer();
    servers.push(server);
    displays.push(server.display);
  }
  const queue = [...chosen];
  await Promise.all(
    displays.map((display) =>
      lane.run({ env: { DISPLAY: display } }, async () => {
        for (let flow = queue.shift(); flow; flow = queue.shift()) await runFlow(flow);
      }),
    ),
  );
} finally {
  for (const server of servers) server.stop();
}

writeFileSync(
  join(out, CALLED_FILE),
  [...called]
    .sort()
    .map((n) => `${n}\n`)
    .join(''),
);
if (acceptedSeen.size > 0)
  console.log(
    `accessibility violations a prescribed text causes, kept: ${[...acceptedSeen]
      .sort()
      .map((i) => `${ACCEPTED[i][0]} on ${ACCEPTED[i][1]}`)
      .join('; ')}`,
  );
if (!only) {
  const left = uncalled(called);
  console.log(left.length === 0 ? 'every command is called by a flow' : `commands no flow called: ${left.join(', ')}`);
}
const summary = `${chosen.length - failed - skipped.length} passed, ${failed} failed, ${skipped.length} skipped`;
console.log(`${summary} in ${((Date.now() - started) / 1000).toFixed(1)} s; screenshots in ${out}`);
process.exit(failed > 0 || (strict && skipped.length > 0) ? 1 : 0);
