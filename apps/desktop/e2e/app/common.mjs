// What the end-to-end flows share: the dictionaries' texts, the test members, and the steps many
// flows take (settings, vault creation, sign-in, typing).

import { readFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { check } from './harness.mjs';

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
export async function settled(app) {
  await app.session.scriptAsync('const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => setTimeout(() => done(true), 300)));');
}

