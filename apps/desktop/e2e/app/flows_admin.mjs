// The end-to-end flows of the audit log, settings, staff administration, backups and updates, run against the real
// back end in the test build (see flows.mjs for how flows are written and skipped).

import { check, equal } from './harness.mjs';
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

/** A vault made straight through the bridge, signed in as `who` through the sign-in screen. */
async function signedIn(app, who, passphrase) {
  await useEnglish(app);
  await createVaultDirectly(app);
  await app.reload();
  await signIn(app, who, passphrase);
  await waitForShell(app);
}

async function lockAndSignIn(app, who, passphrase) {
  await app.clickText('.topbar button', en('topbar.lock'));
  await app.until(headingIs(en('login.title')), 'the sign-in screen after Lock');
  await signIn(app, who, passphrase);
  await waitForShell(app);
}

async function shots(app, out, name) {
  await settled(app);
  for (const theme of ['light', 'dark']) await app.screenshot(out, name, theme);
  await app.eval("document.documentElement.removeAttribute('data-theme') || true");
}

export const FLOWS = [
  {
    name: 'audit: the log of a new vault, pages, and "Verify chain" over an intact chain',
    needs: ['vault_status', 'session', 'get_settings', 'save_settings', 'create_vault', 'unlock', 'audit_page', 'verify_audit', 'set_update_settings'],
    async run({ app, out }) {
      await signedIn(app, ADMIN.username, ADMIN_PASS);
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
    name: 'settings: theme and language are saved and kept; a wrong current passphrase, then a change and a sign-in with the new one',
    needs: ['vault_status', 'session', 'get_settings', 'save_settings', 'create_vault', 'unlock', 'lock', 'change_passphrase', 'app_info'],
    async run({ app, out }) {
      await signedIn(app, ADMIN.username, ADMIN_PASS);
      await openNav(app, en('nav.settings'));
      await app.until(headingIs(en('settings.title')), 'the settings');
      await app.until(bodyHas(en('settings.contentProtectionHint')), 'the content-protection hint of this system');
      await shots(app, out, 'settings-general');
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
      await lockAndSignIn(app, ADMIN.username, NEW_ADMIN_PASS);
    },
  },
  {
    name: 'staff: an administrator adds a member, who then signs in after a reload',
    needs: ['vault_status', 'session', 'get_settings', 'save_settings', 'create_vault', 'unlock', 'lock', 'list_staff', 'add_staff'],
    async run({ app, out }) {
      await signedIn(app, ADMIN.username, ADMIN_PASS);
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
];
