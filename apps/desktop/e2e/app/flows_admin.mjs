// The end-to-end flows of the audit log, settings, staff administration, backups and updates, run against the real
// back end in the test build (see flows.mjs for how flows are written and skipped).

import { execFileSync, spawn } from 'node:child_process';
import { cpSync, mkdirSync, readFileSync, readdirSync, rmSync, statSync, writeFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { App, check, equal, makeHome } from './harness.mjs';
import { checkLayout, ukShots } from './layout.mjs';
import {
  en,
  ADMIN,
  DOCTOR,
  ADMIN_PASS,
  DOCTOR_PASS,
  useEnglish,
  createVaultDirectly,
  signIn,
  waitForShell,
  settled,
  tamperVault,
  copyVault,
} from './common.mjs';

const NEW_ADMIN_PASS = 'copper harbour willow 58';
const NURSE = { username: 'nurse.e2e', displayName: 'Nurse Tester', department: 'emergency' };
const NURSE_PASS = 'silver orchard candle 93';

const headingIs = (text) => `document.querySelector('h1') && document.querySelector('h1').textContent === ${JSON.stringify(text)}`;
const bodyHas = (text) => `document.body.innerText.includes(${JSON.stringify(text)})`;

/** Opens a view from the top navigation by its label (a badge inside the item may follow it). */
async function openNav(app, label) {
  await app.until(
    `(() => { const b = [...document.querySelectorAll('.topnav .nav-item')].find((e) => e.textContent.trim().startsWith(arguments[0])); if (b) b.click(); return !!b; })()`,
    `the navigation item ${label}`,
    15000,
    label,
  );
}

async function openTab(app, label) {
  await app.clickText('[role=tab]', label);
  await app.until(
    `(() => { const t = [...document.querySelectorAll('[role=tab]')].find((e) => e.textContent.trim() === arguments[0]); return t && t.getAttribute('aria-selected') === 'true'; })()`,
    `the ${label} tab`,
    5000,
    label,
  );
}

// One new vault (the test administrator and doctor, English interface) is made per run and copied
// into the folder of each flow that starts from it: making one costs two passphrase hashes.
let vaultTemplate = null;
let vaultHome = null;
process.on('exit', () => {
  if (vaultHome) rmSync(vaultHome, { recursive: true, force: true });
});

function newVaultTemplate(program, log) {
  vaultTemplate ??= (async () => {
    vaultHome = makeHome('hv-e2e-vault-');
    const maker = await App.start({ program, home: vaultHome, log });
    try {
      await useEnglish(maker);
      await createVaultDirectly(maker);
    } finally {
      await maker.stop();
    }
    for (const name of ['calls.log', 'dialogs.txt']) rmSync(join(vaultHome, name), { force: true });
    return vaultHome;
  })();
  return vaultTemplate;
}

/** A flow's `prepare`: its folder holds a copy of the run's new vault before its program first starts. */
async function onNewVault({ program, home, log }) {
  copyVault(await newVaultTemplate(program, log), home);
  return 'new vault';
}

/**
 * The flow's program on a copy of the run's new vault, signed in as `who` through the sign-in
 * screen: the program the runner started on it (`onNewVault`), or else, and whenever `env` adds
 * variables of the program's environment, the program restarted on a fresh copy.
 */
async function signedIn(app, who, passphrase, { program, log }, env = {}) {
  const ready = app.prepared === 'new vault' && Object.keys(env).length === 0;
  app.prepared = null;
  if (!ready) {
    const template = await newVaultTemplate(program, log);
    await app.stop();
    copyVault(template, app.home);
    const fresh = await App.start({ program, home: app.home, log, env });
    app.driver = fresh.driver;
    app.session = fresh.session;
  }
  await app.until("document.documentElement.lang === 'en'", 'the English interface');
  await signIn(app, who, passphrase);
  await waitForShell(app);
}

async function lockAndSignIn(app, who, passphrase) {
  await app.clickText('.topbar button', en('topbar.lock'));
  await app.until(headingIs(en('login.title')), 'the sign-in screen after Lock');
  await signIn(app, who, passphrase);
  await waitForShell(app);
}

// The screens whose 1024×680 Ukrainian picture is kept beside the others.
const SMALL_SHOTS = new Set(['audit-log', 'staff-add']);

async function shots(app, out, name) {
  await settled(app);
  for (const theme of ['light', 'dark']) await app.screenshot(out, name, theme);
  await app.eval("document.documentElement.removeAttribute('data-theme') || true");
  await checkLayout(app, name, { out, shot: SMALL_SHOTS.has(name) ? name : undefined });
}

/** The vault folder of the flow's data folders. */
function vaultFolder(home) {
  const data = join(home, 'data');
  for (const name of readdirSync(data)) {
    const dir = join(data, name, 'vault');
    try {
      if (statSync(join(dir, 'vault.header')).isFile()) return dir;
    } catch {
      // not this one
    }
  }
  throw new Error(`no vault folder under ${data}`);
}

const alertBannerHas = (text) =>
  `(() => { const b = document.querySelector('.banner-alert'); return !!b && b.textContent.includes(arguments[0]); })()`;

/** Adds the test nurse straight through the bridge (a scene for the flows that are not about adding). */
async function addNurse(app) {
  const added = await app.invoke('add_staff', {
    member: { username: NURSE.username, displayName: NURSE.displayName, role: 'nurse', department: NURSE.department },
    passphrase: NURSE_PASS,
  });
  check(added.ok, `add_staff failed: ${JSON.stringify(added.error)}`);
}

/** Clicks the button reading `label` in the staff row of `name`. */
async function rowButton(app, name, label) {
  await app.until(
    `(() => { const r = [...document.querySelectorAll('.table tbody tr')].find((e) => e.querySelector('strong') && e.querySelector('strong').textContent === arguments[0]); const b = r && [...r.querySelectorAll('button')].find((e) => e.textContent.trim() === arguments[1]); if (b) b.click(); return !!b; })()`,
    `${label} in the row of ${name}`,
    15000,
    name,
    label,
  );
}

/** Types into the field of a dialog with the given label (the screen behind may have one so labelled). */
async function fillDialog(app, label, text) {
  const id = await app.until(
    `(() => { const d = document.querySelector('[role=dialog], [role=alertdialog]'); const l = d && [...d.querySelectorAll('label')].find((e) => e.textContent.trim() === arguments[0]); return l ? l.htmlFor : ''; })()`,
    `the dialog field ${JSON.stringify(label)}`,
    15000,
    label,
  );
  const field = await app.element(`[id="${id}"]`);
  await app.session.clear(field);
  await app.session.type(field, text);
}

// ---- a loopback release site -------------------------------------------------------------------
// The scripted HTTPS site of the updater's own tests (update_site.py) on 127.0.0.1, with a test CA,
// and a minisign key the test build is pointed at (HV_E2E_UPDATE_*): made with openssl and minisign.

const SITE_SCRIPT = join(dirname(fileURLToPath(import.meta.url)), '..', '..', 'shell', 'tests', 'update_site.py');
const quietly = { stdio: ['ignore', 'ignore', 'pipe'] };

function makeCertificates(dir) {
  const ec = ['-newkey', 'ec', '-pkeyopt', 'ec_paramgen_curve:prime256v1', '-nodes'];
  const at = (name) => join(dir, name);
  execFileSync('openssl', ['req', '-x509', ...ec, '-keyout', at('ca.key'), '-out', at('ca.pem'), '-days', '2', '-subj', '/CN=E2E update CA',
    '-addext', 'basicConstraints=critical,CA:TRUE', '-addext', 'keyUsage=critical,keyCertSign,cRLSign'], quietly);
  writeFileSync(at('site.ext'), 'subjectAltName=IP:127.0.0.1,DNS:localhost\nextendedKeyUsage=serverAuth\nbasicConstraints=CA:FALSE\n');
  execFileSync('openssl', ['req', ...ec, '-keyout', at('site.key'), '-out', at('site.csr'), '-subj', '/CN=127.0.0.1'], quietly);
  execFileSync('openssl', ['x509', '-req', '-in', at('site.csr'), '-CA', at('ca.pem'), '-CAkey', at('ca.key'), '-CAcreateserial',
    '-out', at('site.pem'), '-days', '2', '-extfile', at('site.ext')], quietly);
  return { ca: at('ca.pem'), cert: at('site.pem'), key: at('site.key') };
}

/** A minisign key pair without a password; `configured` is the public key as a build configures it. */
function makeMinisignKey(dir, name) {
  const pub = join(dir, `${name}.pub`);
  const secret = join(dir, `${name}.key`);
  execFileSync('minisign', ['-G', '-W', '-f', '-p', pub, '-s', secret], quietly);
  return { secret, configured: readFileSync(pub).toString('base64') };
}

/** The text of a minisign signature of `file` by `key`, with the trusted comment given. */
function minisignSignature(key, file, trustedComment) {
  execFileSync('minisign', ['-S', '-s', key.secret, '-m', file, '-x', `${file}.minisig`, '-t', trustedComment], quietly);
  return readFileSync(`${file}.minisig`, 'utf8');
}

/** Starts the site serving `root`; answers its base URL and how to stop it. */
async function startSite(dir, root) {
  const certs = makeCertificates(dir);
  const child = spawn('python3', [SITE_SCRIPT, certs.cert, certs.key, root], { stdio: ['ignore', 'pipe', 'inherit'] });
  const port = await new Promise((ok, fail) => {
    let text = '';
    child.stdout.on('data', (chunk) => {
      text += chunk;
      if (text.includes('\n')) ok(Number(text.trim()));
    });
    child.on('exit', (code) => fail(new Error(`the release site ended at start (${code})`)));
    setTimeout(() => fail(new Error('the release site did not start within 10 s')), 10000);
  });
  return { base: `https://127.0.0.1:${port}/`, ca: certs.ca, stop: () => child.kill('SIGKILL') };
}

/**
 * Publishes a release of `version` on the alpha, beta and stable channels: its installer and a
 * signature by `signer` (not necessarily the key the program trusts).
 */
function publishRelease(root, base, { version, notes, date, signer }) {
  const installer = join(root, 'installer.bin');
  writeFileSync(installer, `#!/bin/sh\necho "not a real release ${version}"\n`);
  const signature = minisignSignature(signer, installer, `timestamp:1\tfile:Halvorium_${version}_amd64.AppImage\tversion:${version}`);
  const description = JSON.stringify({
    version,
    notes,
    pub_date: date,
    platforms: { 'linux-x86_64': { url: `${base}installer.bin`, signature: Buffer.from(signature).toString('base64') } },
  });
  for (const channel of ['alpha', 'beta', 'stable']) {
    mkdirSync(join(root, 'updates', channel), { recursive: true });
    writeFileSync(join(root, 'updates', channel, 'linux.json'), description);
  }
}

const pendingBadge = (count) => `document.querySelector('.topnav').textContent.includes(${JSON.stringify(en('nav.pendingGrants', { count }))})`;
const signInScreen = headingIs(en('login.title'));

export const FLOWS = [
  {
    name: 'audit: the log of a new vault, pages, and "Verify chain" over an intact chain',
    needs: ['vault_status', 'session', 'get_settings', 'save_settings', 'create_vault', 'unlock', 'audit_page', 'verify_audit', 'set_update_settings'],
    prepare: onNewVault,
    async run(ctx) {
      const { app, out } = ctx;
      await signedIn(app, ADMIN.username, ADMIN_PASS, ctx);
      // Enough entries for a second page: every change of the daily update check is logged.
      for (let round = 0; round < 52; round++) {
        const set = await app.invoke('set_update_settings', { settings: { autoCheck: round % 2 === 1 } });
        check(!set.error, `set_update_settings failed: ${JSON.stringify(set.error)}`);
      }
      await app.reload();
      await waitForShell(app);
      await openNav(app, en('nav.audit'));
      await app.until(headingIs(en('audit.title')), 'the audit log');
      await app.until("document.querySelectorAll('.table tbody tr').length === 50", 'a full first page');
      const first = await app.eval("[...document.querySelectorAll('.table tbody tr td:first-child')].map((e) => Number(e.textContent))");
      check(first.every((seq, i) => i === 0 || seq < first[i - 1]), `the page is not newest first: ${first}`);
      // An update-settings change is labelled by what changed, not as a weakened protection.
      const labels = await app.eval("[...document.querySelectorAll('.table tbody tr td:nth-child(3)')].map((e) => e.textContent)");
      check(labels.includes(en('audit.updateSettingsChanged')), `no update-settings label among ${labels.slice(0, 5)}`);
      check(!labels.includes(en('audit.action.settings.changed')), 'an update-settings change reads as a weakened protection');
      await shots(app, out, 'audit-log');
      await app.clickText('button', en('audit.older'));
      await app.until(
        `(() => { const s = document.querySelector('.table tbody tr td:first-child'); return s && Number(s.textContent) < ${first[first.length - 1]}; })()`,
        'the older page',
      );
      const older = await app.eval("Number(document.querySelector('.table tbody tr td:first-child').textContent)");
      equal(older, first[first.length - 1] - 1, 'the older page starts right after the first');
      await app.clickText('button', en('audit.newer'));
      await app.until(
        `Number((document.querySelector('.table tbody tr td:first-child') || {}).textContent) === ${first[0]}`,
        'the newest page again',
      );
      await app.clickText('button', en('audit.verify'));
      const status = await app.until("(document.querySelector('.alert-inline.success') || {}).textContent", 'the verification', 30000);
      check(/\d/.test(status), `the verification names no entry count: ${status}`);
      await shots(app, out, 'audit-verified');
    },
  },
  {
    name: 'audit: on a vault whose log was changed, "Verify chain" names the entry where the chain breaks, and the entries from there on are unverified',
    needs: ['vault_status', 'session', 'get_settings', 'save_settings', 'create_vault', 'unlock', 'audit_page', 'verify_audit'],
    // The program starts on a copy of the new vault whose log was changed while no program ran:
    // the tool's own sign-in is the newest entry, and its stored detail is changed.
    async prepare({ program, home, log }) {
      copyVault(await newVaultTemplate(program, log), home);
      return tamperVault(home, program, { username: ADMIN.username, passphrase: ADMIN_PASS }, 'audit', 'latest');
    },
    async run(ctx) {
      const { app, out } = ctx;
      const broken = app.prepared;
      check(Number.isInteger(broken.seq) && broken.seq > 1, `the tool names no entry: ${JSON.stringify(broken)}`);
      await app.until("document.documentElement.lang === 'en'", 'the English interface');
      await signIn(app, ADMIN.username, ADMIN_PASS);
      await waitForShell(app);
      await openNav(app, en('nav.audit'));
      await app.until(headingIs(en('audit.title')), 'the audit log');
      await app.until(`[...document.querySelectorAll('.table tbody tr td:first-child')].some((e) => Number(e.textContent) === 1)`, 'the whole log on one page');
      const rows = await app.eval(`[...document.querySelectorAll('.table tbody tr')].map((r) => [Number(r.querySelector('td').textContent), r.textContent.includes(arguments[0])])`, en('audit.unverified'));
      const wrong = rows.filter(([seq, unverified]) => unverified !== seq >= broken.seq);
      equal(wrong, [], `entries whose Unverified mark disagrees with a break at ${broken.seq}`);
      await app.clickText('button', en('audit.verify'));
      const failed = await app.until("(document.querySelector('.alert-inline[role=alert]') || {}).textContent", 'the verification', 30000);
      const expected = en('audit.verifyFailed', { seq: broken.seq, reason: '' });
      check(failed.startsWith(expected), `the verification reads ${JSON.stringify(failed)}, not ${JSON.stringify(expected)}…`);
      await shots(app, out, 'audit-broken');
    },
  },
  {
    name: 'recovery: a vault.header put back from before a member was added: the lock says it could not store its checkpoint and why, then every member signs in from the sound copy, which is written back at the first sign-in',
    needs: ['vault_status', 'session', 'get_settings', 'save_settings', 'create_vault', 'unlock', 'lock', 'add_staff'],
    async run(ctx) {
      const { app, out } = ctx;
      await signedIn(app, ADMIN.username, ADMIN_PASS, ctx);
      const dir = vaultFolder(app.home);
      const older = readFileSync(join(dir, 'vault.header'));
      await addNurse(app);
      const current = readFileSync(join(dir, 'vault.header.bak'));
      check(!current.equals(older), 'adding a member left the header as it was');
      writeFileSync(join(dir, 'vault.header'), older);

      await app.clickText('.topbar button', en('topbar.lock'));
      await app.until(headingIs(en('login.title')), 'the sign-in screen after Lock');
      const notice = await app.until("(document.querySelector('[data-testid=lock-failed]') || {}).textContent", 'the notice of the failed lock', 15000);
      equal(notice, en('login.lockFailed', { reason: en('lockFailure.header_changed') }), 'the notice of the failed lock');
      check(readFileSync(join(dir, 'vault.header')).equals(older), 'the refused lock wrote the header');
      await ukShots(app, out, 'sign-in-lock-failed');

      // The member the old header lacks signs in first: from the copy, which is written back.
      await signIn(app, NURSE.username, NURSE_PASS);
      await waitForShell(app);
      await app.until(alertBannerHas(en('alert.header_from_backup')), 'the header alert in the banner', 15000, en('alert.header_from_backup'));
      check(readFileSync(join(dir, 'vault.header')).equals(current), 'vault.header is not written back from its copy');
      await ukShots(app, out, 'banner-header-from-backup');
      for (const [who, passphrase] of [[ADMIN.username, ADMIN_PASS], [DOCTOR.username, DOCTOR_PASS]]) {
        await app.invoke('lock');
        await app.reload();
        await app.until(headingIs(en('login.title')), 'the sign-in screen');
        check(!(await app.eval("!!document.querySelector('[data-testid=lock-failed]')")), 'a lock that stored its checkpoint is reported as failed');
        await signIn(app, who, passphrase);
        await waitForShell(app);
      }
    },
  },
  {
    name: 'settings: theme and language are saved and kept; a wrong current passphrase, then a change and a sign-in with the new one',
    needs: ['vault_status', 'session', 'get_settings', 'save_settings', 'create_vault', 'unlock', 'lock', 'change_passphrase', 'app_info'],
    prepare: onNewVault,
    async run(ctx) {
      const { app, out } = ctx;
      await signedIn(app, ADMIN.username, ADMIN_PASS, ctx);
      await openNav(app, en('nav.settings'));
      await app.until(headingIs(en('settings.title')), 'the settings');
      await app.until(bodyHas(en('settings.contentProtectionHint')), 'the content-protection hint of this system');
      await shots(app, out, 'settings-general');
      await openTab(app, en('settings.tabNetwork'));
      await shots(app, out, 'settings-network');
      await openTab(app, en('settings.tabGeneral'));
      await app.click('select option[value="dark"]');
      await app.click('select option[value="uk"]');
      await app.clickText('button', en('common.save'));
      await app.until("document.documentElement.lang === 'uk' && document.documentElement.getAttribute('data-theme') === 'dark'", 'Ukrainian in the dark theme');
      const kept = await app.invoke('get_settings');
      equal([kept.ok.language, kept.ok.theme], ['uk', 'dark'], 'the saved settings');
      await app.reload();
      await waitForShell(app);
      await app.until("document.documentElement.lang === 'uk' && document.documentElement.getAttribute('data-theme') === 'dark'", 'the settings kept across a reload');
      await useEnglish(app);
      await waitForShell(app);

      await openNav(app, en('nav.settings'));
      await openTab(app, en('settings.tabSecurity'));
      await app.fill(en('settings.currentPassphrase'), 'not the passphrase at all');
      await app.fill(en('settings.newPassphrase'), NEW_ADMIN_PASS);
      await app.fill(en('settings.repeatPassphrase'), NEW_ADMIN_PASS);
      await app.clickText('button[type=submit]', en('settings.changePassphrase'));
      await app.until(`(document.querySelector('.field-error') || {}).textContent === ${JSON.stringify(en('settings.wrongCurrent'))}`, 'the wrong-passphrase refusal', 30000);
      await shots(app, out, 'settings-security');
      await app.fill(en('settings.currentPassphrase'), ADMIN_PASS);
      await app.fill(en('settings.newPassphrase'), NEW_ADMIN_PASS);
      await app.fill(en('settings.repeatPassphrase'), NEW_ADMIN_PASS);
      await app.clickText('button[type=submit]', en('settings.changePassphrase'));
      await app.until(bodyHas(en('settings.passphraseChanged')), 'the change confirmed', 30000);
      await shots(app, out, 'settings-passphrase-changed');
      await lockAndSignIn(app, ADMIN.username, NEW_ADMIN_PASS);
    },
  },
  {
    name: 'staff: an administrator adds a member, who then signs in after a reload',
    needs: ['vault_status', 'session', 'get_settings', 'save_settings', 'create_vault', 'unlock', 'lock', 'list_staff', 'add_staff'],
    prepare: onNewVault,
    async run(ctx) {
      const { app, out } = ctx;
      await signedIn(app, ADMIN.username, ADMIN_PASS, ctx);
      await openNav(app, en('nav.settings'));
      await openTab(app, en('settings.tabStaff'));
      await app.until(`document.querySelector('.table') && ${bodyHas(DOCTOR.displayName)}`, 'the staff list');
      await shots(app, out, 'staff-list');
      await app.clickText('button', en('staff.add'));
      await app.until('document.querySelector("[role=dialog]")', 'the new-member dialog');
      await app.fill(en('login.username'), NURSE.username);
      await app.fill(en('staff.displayName'), NURSE.displayName);
      await app.click('[role=dialog] select option[value="nurse"]');
      await app.click(`[role=dialog] select option[value="${NURSE.department}"]`);
      await shots(app, out, 'staff-add');
      await app.clickText('[role=dialog] button', en('staff.next'));
      await app.fill(en('staff.passphrase'), NURSE_PASS);
      await app.fill(en('staff.repeat'), NURSE_PASS);
      await app.clickText('[role=dialog] button', en('staff.create'));
      await app.until(bodyHas(en('staff.added', { name: NURSE.displayName })), 'the member added', 60000);
      await app.until(bodyHas(NURSE.displayName), 'the new member in the list');
      await app.clickText('.topbar button', en('topbar.lock'));
      await app.reload();
      await signIn(app, NURSE.username, NURSE_PASS);
      await waitForShell(app);
    },
  },
  {
    name: 'staff: a doctor grants clinical access to a new nurse, the pending badge goes, and the nurse signs in after a reload',
    needs: ['vault_status', 'session', 'get_settings', 'save_settings', 'create_vault', 'unlock', 'lock', 'list_staff', 'add_staff', 'grant_clinical_access'],
    prepare: onNewVault,
    async run(ctx) {
      const { app, out } = ctx;
      await signedIn(app, ADMIN.username, ADMIN_PASS, ctx);
      await addNurse(app);
      await app.invoke('lock');
      await app.reload();
      await signIn(app, DOCTOR.username, DOCTOR_PASS);
      await waitForShell(app);
      await app.until(pendingBadge(1), 'the pending badge of one member');
      await openNav(app, en('nav.settings'));
      await openTab(app, en('settings.tabStaff'));
      await app.until(bodyHas(NURSE.displayName), 'the nurse in the staff list');
      await shots(app, out, 'staff-pending');
      await rowButton(app, NURSE.displayName, en('staff.grant'));
      await app.until(`document.querySelector('[role=dialog], [role=alertdialog]')`, 'the grant dialog');
      await shots(app, out, 'staff-grant');
      await app.clickText('[role=dialog] button, [role=alertdialog] button', en('staff.grantConfirm'));
      await app.until(bodyHas(en('staff.granted', { name: NURSE.displayName })), 'the grant confirmed', 30000);
      await app.until(`!(${pendingBadge(1)})`, 'the pending badge gone');
      await app.invoke('lock');
      await app.reload();
      await signIn(app, NURSE.username, NURSE_PASS);
      await waitForShell(app);
    },
  },
  {
    name: 'staff: removing a member changes the keys and signs out; the keys change again by hand; each ends in a working sign-in',
    needs: ['vault_status', 'session', 'get_settings', 'save_settings', 'create_vault', 'unlock', 'lock', 'list_staff', 'add_staff', 'remove_staff', 'rotate_keys'],
    prepare: onNewVault,
    async run(ctx) {
      const { app, out } = ctx;
      await signedIn(app, ADMIN.username, ADMIN_PASS, ctx);
      await addNurse(app);
      await app.reload();
      await waitForShell(app);
      await openNav(app, en('nav.settings'));
      await openTab(app, en('settings.tabStaff'));
      await rowButton(app, NURSE.displayName, en('staff.remove'));
      await app.until(bodyHas(en('staff.removeBody', { name: NURSE.displayName })), 'the remove dialog');
      await shots(app, out, 'staff-remove');
      await app.clickText('[role=dialog] button, [role=alertdialog] button', en('staff.removeConfirm'));
      await app.until(signInScreen, 'the sign-in screen after the key change', 60000);
      await app.reload();
      await signIn(app, NURSE.username, NURSE_PASS);
      await app.until(`(() => { const a = document.querySelector('.lock-form [role="alert"]'); return a && !document.querySelector('button.lock-key.busy') ? a.textContent : ''; })()`, 'the removed member refused', 30000);
      await signIn(app, ADMIN.username, ADMIN_PASS);
      await waitForShell(app);
      const staff = await app.invoke('list_staff');
      check(!staff.ok.some((m) => m.username === NURSE.username && m.canSignIn), 'the removed member can still sign in');

      await openNav(app, en('nav.settings'));
      await openTab(app, en('settings.tabStaff'));
      await app.clickText('button', en('staff.rotate'));
      await app.until(bodyHas(en('staff.rotateEffects')), 'the key-change dialog');
      await shots(app, out, 'staff-rotate');
      await app.clickText('[role=dialog] button, [role=alertdialog] button', en('staff.rotateConfirm'));
      await app.until(signInScreen, 'the sign-in screen after the key change', 60000);
      await app.reload();
      await signIn(app, DOCTOR.username, DOCTOR_PASS);
      await waitForShell(app);
    },
  },
  {
    name: 'recovery: a new recovery code, then a new administrator added with it on the lock screen, who signs in',
    needs: ['vault_status', 'session', 'get_settings', 'save_settings', 'create_vault', 'unlock', 'lock', 'list_staff', 'recovery_status', 'create_recovery_code', 'use_recovery_code'],
    prepare: onNewVault,
    async run(ctx) {
      const { app, out } = ctx;
      await signedIn(app, ADMIN.username, ADMIN_PASS, ctx);
      await openNav(app, en('nav.settings'));
      await openTab(app, en('settings.tabStaff'));
      await app.until(bodyHas(en('recovery.statusSet')), 'the recovery status');
      await app.clickText('button', en('recovery.new'));
      await app.clickText('[role=dialog] button, [role=alertdialog] button', en('recovery.newConfirm'));
      await app.until('document.querySelector("[role=dialog] .recovery-code, [role=alertdialog] .recovery-code")', 'the new code', 30000);
      await shots(app, out, 'recovery-new');
      const groups = await app.eval("[...document.querySelector('.recovery-code').children].map((g) => g.textContent)");
      await app.fill(en('recovery.confirmLast'), groups[groups.length - 1]);
      await app.clickText('button', en('recovery.done'));
      await app.until("!document.querySelector('.recovery-code')", 'the code dialog closed');
      await app.clickText('.topbar button', en('topbar.lock'));
      await app.until(signInScreen, 'the sign-in screen');
      await app.clickText('button', en('recovery.use'));
      await app.until(bodyHas(en('recovery.useHint')), 'the recovery dialog');
      await fillDialog(app, en('recovery.code'), groups.join('-'));
      await fillDialog(app, en('login.username'), 'admin2.e2e');
      await fillDialog(app, en('staff.displayName'), 'Second Administrator');
      await fillDialog(app, en('staff.passphrase'), NEW_ADMIN_PASS);
      await fillDialog(app, en('staff.repeat'), NEW_ADMIN_PASS);
      await shots(app, out, 'recovery-use');
      await app.clickText('[role=dialog] button, [role=alertdialog] button', en('recovery.useConfirm'));
      await app.until("!document.querySelector('[role=dialog], [role=alertdialog]')", 'the recovery dialog closed', 60000);
      await signIn(app, 'admin2.e2e', NEW_ADMIN_PASS);
      await waitForShell(app);
    },
  },
  {
    name: 'backups: a destination from the folder picker, back up now, a destination that fails, a backup to a folder, then a restore from the sign-in screen and its notice',
    needs: ['vault_status', 'session', 'get_settings', 'save_settings', 'create_vault', 'unlock', 'lock', 'backup_status', 'add_backup_destination', 'remove_backup_destination', 'backup_now', 'backup_to_folder', 'choose_backup', 'restore_backup'],
    prepare: onNewVault,
    async run(ctx) {
      const { app, home, out } = ctx;
      const good = join(home, 'share-good');
      const bad = join(home, 'share-bad');
      const folder = join(home, 'usb-drive');
      for (const dir of [good, bad, folder]) mkdirSync(dir);
      await signedIn(app, ADMIN.username, ADMIN_PASS, ctx);
      await openNav(app, en('nav.settings'));
      await openTab(app, en('settings.tabBackups'));
      await app.until(bodyHas(en('backups.noDestinations')), 'no destinations yet');
      for (const dir of [good, bad]) {
        app.answerDialogs([`path ${dir}`]);
        await app.clickText('button', en('backups.add'));
        await app.until(bodyHas(dir), `the destination ${dir}`, 30000);
      }
      await app.clickText('button', en('backups.now'));
      await app.until(bodyHas(en('backups.stored')), 'the backup stored', 60000);
      await shots(app, out, 'backups');
      // A destination that went away: a file where its folder was.
      rmSync(bad, { recursive: true, force: true });
      writeFileSync(bad, 'not a folder');
      await app.clickText('button', en('backups.now'));
      await app.until(bodyHas(en('backups.failed', { destinations: bad })), 'the failed destination', 60000);
      await shots(app, out, 'backups-failed');
      await app.until(
        `(() => { const li = [...document.querySelectorAll('li, tr')].find((e) => e.textContent.includes(arguments[0]) && e.querySelector('button')); const b = li && [...li.querySelectorAll('button')].find((e) => e.textContent.trim() === arguments[1]); if (b) b.click(); return !!b; })()`,
        'Remove on the failed destination',
        15000,
        bad,
        en('backups.remove'),
      );
      await app.until(`!(${bodyHas(bad)})`, 'the failed destination removed', 30000);
      app.answerDialogs([`path ${folder}`]);
      await app.clickText('button', en('backups.toFolder'));
      await app.until(`${bodyHas(en('backups.stored'))} && ${bodyHas(en('backups.toFolder'))}`, 'the backup to a folder', 60000);
      const made = readdirSync(good).map((n) => join(good, n));
      check(made.length > 0, `nothing was stored in ${good}`);
      const backup = made.find((p) => statSync(p).isDirectory()) ?? good;

      // The administrator changes her passphrase after the backup: the restore wants the one of
      // the backup and, for the vault here, the one she uses now.
      await openTab(app, en('settings.tabSecurity'));
      await app.fill(en('settings.currentPassphrase'), ADMIN_PASS);
      await app.fill(en('settings.newPassphrase'), NEW_ADMIN_PASS);
      await app.fill(en('settings.repeatPassphrase'), NEW_ADMIN_PASS);
      await app.clickText('button[type=submit]', en('settings.changePassphrase'));
      await app.until(bodyHas(en('settings.passphraseChanged')), 'the change confirmed', 30000);
      await app.clickText('.topbar button', en('topbar.lock'));
      await app.until(signInScreen, 'the sign-in screen');
      await app.clickText('button', en('restore.open'));
      await app.until(bodyHas(en('restore.intro')), 'the restore dialog');
      app.answerDialogs([`path ${backup}`]);
      await app.clickText('[role=dialog] button, [role=alertdialog] button', en('restore.choose'));
      await app.until(bodyHas(en('restore.sameVault')), 'the backup of this vault', 60000);
      await fillDialog(app, en('login.username'), ADMIN.username);
      await fillDialog(app, en('restore.backupPassphrase'), ADMIN_PASS);
      await app.clickText('[role=dialog] button, [role=alertdialog] button', en('restore.submit'));
      await app.until(bodyHas(en('restore.liveAccountNotProven')), 'the account here not opened', 90000);
      await shots(app, out, 'restore-live-account');
      await fillDialog(app, en('restore.backupPassphrase'), ADMIN_PASS);
      await fillDialog(app, en('restore.currentPassphrase'), NEW_ADMIN_PASS);
      await shots(app, out, 'restore');
      await app.clickText('[role=dialog] button, [role=alertdialog] button', en('restore.submit'));
      // She is named: the restored vault knows her passphrase of the backup.
      await app.until(bodyHas(en('restore.passphrasesNotRestored')), 'the members named', 90000);
      await shots(app, out, 'restore-named');
      await app.clickText('[role=dialog] button, [role=alertdialog] button', en('restore.continue'));
      await app.until(bodyHas(en('login.restored')), 'the restored notice', 90000);
      await shots(app, out, 'restored');
      await signIn(app, ADMIN.username, ADMIN_PASS);
      await waitForShell(app);
      // The first administrator's session on the restored vault is told the same.
      await app.until(bodyHas(en('alert.passphrase_not_restored')), 'the restore warning in the banner', 30000);
      await shots(app, out, 'restored-banner');
    },
  },
  {
    name: 'updates: the panel offline, a check that fails without a release site, an install refused',
    needs: ['vault_status', 'session', 'get_settings', 'save_settings', 'create_vault', 'unlock', 'update_status', 'check_for_update', 'set_update_settings', 'install_update'],
    prepare: onNewVault,
    async run(ctx) {
      const { app, out } = ctx;
      await signedIn(app, ADMIN.username, ADMIN_PASS, ctx);
      await openNav(app, en('nav.settings'));
      await openTab(app, en('settings.tabUpdates'));
      await app.until(bodyHas(en('updates.version')), 'the updates panel');
      await shots(app, out, 'updates');
      await app.clickText('button', en('updates.checkNow'));
      const lastFailed = en('updates.lastFailed', { reason: '' }).trim();
      await app.until(`${bodyHas(lastFailed)} || ${bodyHas(en('updates.upToDate'))}`, 'the answer of the check', 60000);
      await shots(app, out, 'updates-checked');
      // No release was offered: an install of a made-up version is refused, and nothing restarts.
      const installed = await app.invoke('install_update', { version: '99.0.0' });
      check(installed.error, `an install with no release offered was accepted: ${JSON.stringify(installed)}`);
      await app.reload();
      await waitForShell(app);
    },
  },
  {
    name: 'updates: a loopback release site offers a release with its notes as text; its install is refused for a bad signature',
    needs: ['vault_status', 'session', 'get_settings', 'save_settings', 'create_vault', 'unlock', 'update_status', 'check_for_update', 'install_update'],
    async run(ctx) {
      const { app, home, out, program } = ctx;
      const dir = join(home, 'release-site');
      const root = join(dir, 'root');
      mkdirSync(root, { recursive: true });
      const trusted = makeMinisignKey(dir, 'trusted');
      const other = makeMinisignKey(dir, 'other');
      const site = await startSite(dir, root);
      try {
        // Markup in the notes must arrive as the characters it is made of.
        const notes = 'Faster sign-in.\n<b>Bold?</b> <img src="x" onerror="window.__hacked = true">';
        publishRelease(root, site.base, { version: '9.1.0', notes, date: '2026-12-01T10:00:00Z', signer: other });
        const before = statSync(program);
        await signedIn(app, ADMIN.username, ADMIN_PASS, ctx, {
          HV_E2E_UPDATE_SITE: site.base,
          HV_E2E_UPDATE_KEY: trusted.configured,
          HV_E2E_UPDATE_CA: site.ca,
        });
        await openNav(app, en('nav.settings'));
        await openTab(app, en('settings.tabUpdates'));
        await app.clickText('button', en('updates.checkNow'));
        await app.until(bodyHas(en('updates.available', { version: '9.1.0' })), 'the release offered', 30000);
        const shown = await app.eval("(() => { const n = document.querySelector('.release-notes'); return n ? [n.textContent, n.children.length] : null; })()");
        equal(shown, [notes, 0], 'the release notes, as text');
        check(!(await app.eval('window.__hacked === true')), 'markup of the release notes ran');
        await shots(app, out, 'updates-available');
        await app.clickText('button', en('updates.install'));
        await app.until(bodyHas(en('updates.installBody', { current: await app.eval("document.querySelector('.kv dd').textContent"), version: '9.1.0' })), 'the install dialog');
        await app.clickText('[role=alertdialog] button', en('updates.installConfirm'));
        await app.until(`(document.querySelector('[role=alertdialog] [role=alert]') || { textContent: '' }).textContent.startsWith(${JSON.stringify(en('error.update_signature'))})`, 'the install refused', 60000);
        await shots(app, out, 'updates-refused');
        const after = statSync(program);
        equal([after.size, after.mtimeMs], [before.size, before.mtimeMs], 'the program file after a refused install');
        // Refused before anything changed: the session is still open.
        await app.clickText('[role=alertdialog] button', en('common.cancel'));
        const status = await app.invoke('update_status');
        check(status.ok && status.ok.available && status.ok.available.version === '9.1.0', `the status after the refusal: ${JSON.stringify(status)}`);
      } finally {
        site.stop();
      }
    },
  },
  {
    name: 'rollback: a vault put back to an older copy is flagged at sign-in against its witness; an administrator acknowledges it and a doctor is told once',
    needs: ['vault_status', 'session', 'get_settings', 'save_settings', 'create_vault', 'unlock', 'lock', 'acknowledge_rollback'],
    prepare: onNewVault,
    async run(ctx) {
      const { app, out, program, log } = ctx;
      // The sign-in leaves a witness record (beside the vault, in the config folder) of an entry
      // the run's vault template does not have yet.
      await signedIn(app, ADMIN.username, ADMIN_PASS, ctx);
      await app.invoke('lock');
      await app.stop();
      const template = await newVaultTemplate(program, log);
      rmSync(join(app.home, 'data'), { recursive: true, force: true });
      cpSync(join(template, 'data'), join(app.home, 'data'), { recursive: true });
      const fresh = await App.start({ program, home: app.home, log });
      app.driver = fresh.driver;
      app.session = fresh.session;
      await signIn(app, ADMIN.username, ADMIN_PASS);
      await waitForShell(app);
      await app.until(`(document.querySelector('.banner-alert') || {}).textContent?.includes(${JSON.stringify(en('alert.vault_rolled_back'))})`, 'the rollback alert');
      await shots(app, out, 'rollback-alert');
      await app.clickText('.banner-alert button', en('rollback.acknowledge'));
      await app.until(bodyHas(en('rollback.signed')), 'the acknowledgement dialog');
      await shots(app, out, 'rollback-acknowledge');
      await app.clickText('[role=alertdialog] button', en('rollback.confirm'));
      await app.until(bodyHas(en('toast.rollbackAcknowledged')), 'the acknowledgement confirmed', 30000);
      await app.until(`!${bodyHas(en('alert.vault_rolled_back'))}`, 'the rollback alert gone');
      await app.invoke('lock');
      await app.reload();
      await signIn(app, DOCTOR.username, DOCTOR_PASS);
      await waitForShell(app);
      await app.until(bodyHas(en('alert.vault_rollback_acknowledged')), 'the doctor told of the acknowledgement');
      check(!(await app.eval(bodyHas(en('alert.vault_rolled_back')))), 'the doctor still sees the rollback alert');
    },
  },
  {
    name: 'settings: auto-lock at 1 minute ends in the lock screen on the real timer',
    needs: ['vault_status', 'session', 'get_settings', 'save_settings', 'create_vault', 'unlock', 'lock'],
    prepare: onNewVault,
    async run(ctx) {
      const { app } = ctx;
      await signedIn(app, ADMIN.username, ADMIN_PASS, ctx);
      await openNav(app, en('nav.settings'));
      await app.fill(en('settings.autoLock'), '1');
      await app.clickText('button', en('common.save'));
      await app.until(bodyHas(en('settings.saved')), 'the settings saved');
      const saved = Date.now();
      await app.until(signInScreen, 'the lock screen after a minute without activity', 100000);
      const idle = (Date.now() - saved) / 1000;
      check(idle > 45, `locked after only ${idle.toFixed(0)} s`);
      await signIn(app, ADMIN.username, ADMIN_PASS);
      await waitForShell(app);
    },
  },
];
