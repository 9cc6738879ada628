// What the end-to-end flows share: the dictionaries' texts, the test members, and the steps many
// flows take (settings, vault creation, sign-in, typing).

import { execFileSync } from 'node:child_process';
import { cpSync, existsSync, mkdirSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { App, check, homeEnv, makeHome } from './harness.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const dictionaries = join(here, '..', '..', 'src', 'i18n', 'dictionaries');

/** The texts of a language, read from the interface's dictionary. */
export function readTexts(lang) {
  const texts = {};
  const line = /^\s*"([^"]+)":\s*("(?:[^"\\]|\\.)*"),?\s*$/;
  for (const row of readFileSync(join(dictionaries, `${lang}.ts`), 'utf8').split('\n')) {
    const match = line.exec(row);
    if (match) texts[match[1]] = JSON.parse(match[2]);
  }
  return texts;
}
export const TEXTS = { en: readTexts('en'), uk: readTexts('uk') };
export const fill = (text, params) => text.replace(/\{(\w+)\}/g, (_, name) => String(params[name]));
export const en = (key, params = {}) => fill(TEXTS.en[key] ?? `<missing ${key}>`, params);
export const uk = (key, params = {}) => fill(TEXTS.uk[key] ?? `<missing ${key}>`, params);

export const SETTINGS_EN = { language: 'en', theme: 'system', autoLockMinutes: 5, contentProtection: true };
export const ADMIN = { username: 'admin.e2e', displayName: 'Practice Administrator', role: 'admin', department: null };
export const DOCTOR = { username: 'dr.e2e', displayName: 'Doctor Tester', role: 'doctor', department: 'emergency' };
export const ADMIN_PASS = 'quiet river lantern 42';
export const DOCTOR_PASS = 'amber falcon meadow 17';

// Ukrainian to Latin letters, as the national transliteration writes them inside a word.
export const LATIN = {
  а: 'a', б: 'b', в: 'v', г: 'h', ґ: 'g', д: 'd', е: 'e', є: 'ie', ж: 'zh', з: 'z', и: 'y', і: 'i',
  ї: 'i', й: 'i', к: 'k', л: 'l', м: 'm', н: 'n', о: 'o', п: 'p', р: 'r', с: 's', т: 't', у: 'u',
  ф: 'f', х: 'kh', ц: 'ts', ч: 'ch', ш: 'sh', щ: 'shch', ь: '', ю: 'iu', я: 'ia', "'": '', '’': '',
};
export const transliterate = (word) => [...word.toLowerCase()].map((c) => LATIN[c] ?? c).join('');

export const sleep = (ms) => new Promise((ok) => setTimeout(ok, ms));

export async function useEnglish(app) {
  const saved = await app.invoke('save_settings', { settings: SETTINGS_EN });
  check(saved.ok, `save_settings failed: ${JSON.stringify(saved.error)}`);
  await app.reload();
  await app.until("document.documentElement.lang === 'en'", 'the English interface');
}

export async function createVaultDirectly(app) {
  const made = await app.invoke('create_vault', {
    admin: ADMIN,
    adminPassphrase: ADMIN_PASS,
    doctor: DOCTOR,
    doctorPassphrase: DOCTOR_PASS,
  });
  check(made.ok, `create_vault failed: ${JSON.stringify(made.error)}`);
}

export async function signIn(app, username, passphrase) {
  await app.until('document.querySelector(".lock-form")', 'the sign-in form');
  await app.fill(en('login.username'), username);
  await app.fill(en('login.passphrase'), passphrase);
  await app.click('button.lock-key');
}

export async function waitForShell(app) {
  await app.until('document.querySelector(".app-shell .topbar")', 'the application shell', 20000);
}

/** The list_patients calls since `from`, as their query texts. */
export function searches(app, from) {
  return app
    .calls()
    .slice(from)
    .filter(([name]) => name === 'list_patients')
    .map(([, args]) => args.query);
}

/**
 * Types a word into a field the way a quick typist does, each letter a change of its own, all
 * within a few milliseconds. (The driver's own keys wait for the page to draw after every key,
 * which under a virtual display can take longer than a search pause.)
 */
export async function typeWord(app, css, text) {
  await app.element(css);
  await settled(app);
  await app.eval(`(() => {
    const field = document.querySelector(arguments[0]);
    const setValue = Object.getOwnPropertyDescriptor(HTMLInputElement.prototype, 'value').set;
    field.focus();
    for (let end = 1; end <= arguments[1].length; end++) {
      setValue.call(field, arguments[1].slice(0, end));
      field.dispatchEvent(new Event('input', { bubbles: true }));
    }
    return true;
  })()`, css, [...text].join(''));
}

/** Waits until the page has drawn two frames and is idle a moment: no pending redraw. */
export async function settled(app, pauseMs = 300) {
  await app.session.scriptAsync(
    'const [pause, done] = arguments; requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(() => done(true), pause)));',
    pauseMs,
  );
}


// ---- one demo vault per run ------------------------------------------------------------------
// Generating the demo vault takes a minute or more; it is made once per run in a folder of its
// own and copied into each flow's folder that needs it.

let demoTemplate = null;
let demoHome = null;
// The commands the page called while it made the demo vault (inside the first flow that needs it):
// the runner counts them with that flow's own.
export const demoTemplateCalls = new Set();
process.on('exit', () => {
  if (demoHome) rmSync(demoHome, { recursive: true, force: true });
});

/** The folder tree holding a freshly generated demo vault (English interface), made once. */
export function demoVaultTemplate(program, log) {
  demoTemplate ??= (async () => {
    // HV_E2E_DEMO_VAULT names a folder that keeps the demo vault between runs (when working on flows).
    const kept = process.env.HV_E2E_DEMO_VAULT;
    if (kept && existsSync(join(kept, 'data'))) return kept;
    const home = kept ? (mkdirSync(join(kept, 'data'), { recursive: true, mode: 0o700 }), mkdirSync(join(kept, 'config'), { recursive: true, mode: 0o700 }), kept) : makeHome('hv-e2e-demo-');
    if (!kept) demoHome = home;
    const app = await App.start({ program, home, log });
    try {
      await useEnglish(app);
      await app.clickText('button', en('setup.create'));
      await app.until('document.querySelector(".demo-accounts .demo-account")', 'the demo accounts', 240000);
    } finally {
      await app.stop();
    }
    for (const [name] of app.calls()) demoTemplateCalls.add(name);
    for (const name of ['calls.log', 'dialogs.txt']) rmSync(join(home, name), { force: true });
    return home;
  })();
  return demoTemplate;
}

/** Puts a copy of a vault's folder tree (its data and config folders) into `home`. */
export function copyVault(template, home) {
  for (const dir of ['data', 'config']) {
    rmSync(join(home, dir), { recursive: true, force: true });
    cpSync(join(template, dir), join(home, dir), { recursive: true });
  }
}

/**
 * A flow's `prepare`: its folder holds a copy of the demo vault before its program first starts
 * (startOnDemoVault then needs no restart).
 */
export async function onDemoVault({ program, home, log }) {
  copyVault(await demoVaultTemplate(program, log), home);
  return 'demo vault';
}

/**
 * Brings the flow's program to a copy of the demo vault, on its sign-in screen: at once when the
 * runner started it on one (`onDemoVault`), else by a restart on a copy. The runner's `app` object
 * keeps working: it is given the new driver and session.
 */
export async function startOnDemoVault(app, program, log) {
  if (app.prepared !== 'demo vault') {
    const template = await demoVaultTemplate(program, log);
    await app.stop();
    copyVault(template, app.home);
    const fresh = await App.start({ program, home: app.home, log });
    app.driver = fresh.driver;
    app.session = fresh.session;
  }
  // Used once: a restart later in the flow starts on what the folder holds then.
  app.prepared = null;
  await app.until('document.querySelector(".demo-accounts .demo-account")', 'the demo accounts');
}

/** Signs in with the demo account of a role (one click on the sign-in screen). */
export async function signInDemo(app, role) {
  const label = en(`role.${role}`);
  const index = await app.until(
    `(() => { const i = [...document.querySelectorAll('.demo-account')].findIndex((b) => b.textContent.includes(arguments[0])); return i >= 0 ? i + 1 : 0; })()`,
    `a demo ${role} account`,
    15000,
    label,
  );
  await app.session.click((await app.session.find('.demo-account'))[index - 1]);
  await waitForShell(app);
}


// ---- seams of the test build ------------------------------------------------------------------

/** Starts the flow's program again on the folders it has, after `app.stop()` (and e.g. tamperVault). */
export async function startAgain(app, program, log) {
  const fresh = await App.start({ program, home: app.home, log });
  app.driver = fresh.driver;
  app.session = fresh.session;
}

/**
 * Damages the vault in the flow's folders through the test build's tool (hv-e2e-tamper, built
 * beside the program) while the program is stopped: mode `record` with a record id flips a byte
 * of its latest version's signature; mode `audit` with a seq breaks the audit chain there; mode
 * `page` with a patient id flips a byte of the vault file's page that holds the patient's part of
 * the index of record versions (answers the page's number).
 * `member` is { username, passphrase } of a member who can sign in. Answers the tool's JSON.
 */
export function tamperVault(home, program, member, mode, target) {
  const tool = join(dirname(program), 'hv-e2e-tamper');
  try {
    const out = execFileSync(tool, [member.username, mode, String(target)], {
      env: homeEnv(home),
      input: `${member.passphrase}\n`,
      encoding: 'utf8',
      stdio: 'pipe',
    });
    return JSON.parse(out);
  } catch (failure) {
    throw new Error(`hv-e2e-tamper ${mode} ${target} failed: ${failure.stderr ?? failure.message}`);
  }
}

/** The N-th add_record from now on is refused as a value outside the plausible range. */
export function refuseAddRecord(app, n) {
  writeFileSync(join(app.home, 'refuse-add-record.txt'), `${n}\n`);
}

/** The demo account of a role as vault_status lists it: { username, passphrase, ... }. */
export async function demoAccount(app, role) {
  const status = await app.invoke('vault_status');
  check(status.ok, `vault_status failed: ${JSON.stringify(status.error)}`);
  const account = (status.ok.demoAccounts ?? []).find((a) => a.role === role);
  check(account && account.passphrase, `no demo ${role} account with a passphrase: ${JSON.stringify(status.ok.demoAccounts)}`);
  return account;
}
