// The end-to-end flows of the start states, setup, sign-in, the shell, the palette and the patient
// list, run against the real back end in the test build. Each flow names the commands it needs; the
// runner skips a flow whose commands the back end does not answer yet, so flows start running as
// the back end grows. A new flow is one more entry in a FLOWS list (this file, flows_chart.mjs for
// the chart screens, flows_admin.mjs for administration, backups and updates).

import { rmSync } from 'node:fs';
import { join } from 'node:path';
import { App, check, equal } from './harness.mjs';
import { checkLayout } from './layout.mjs';
import { Keys } from './webdriver.mjs';
import {
  fill,
  en,
  uk,
  SETTINGS_EN,
  ADMIN,
  DOCTOR,
  ADMIN_PASS,
  DOCTOR_PASS,
  transliterate,
  sleep,
  searches,
  useEnglish,
  createVaultDirectly,
  signIn,
  waitForShell,
  typeWord,
  startOnDemoVault,
  onDemoVault,
} from './common.mjs';

/** Waits until a check in the test itself (not in the page) holds. */
async function waitFor(condition, what, timeoutMs = 15000) {
  const end = Date.now() + timeoutMs;
  while (!condition()) {
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await sleep(100);
  }
}

export const FLOWS = [
  {
    name: 'the page loads from the asset scheme without a policy violation or script error',
    needs: [],
    async run({ app, home }) {
      await app.until('document.getElementById("root").childElementCount > 0', 'the interface in #root');
      equal(await app.eval('Object.isFrozen(Object.prototype)'), true, 'Object.prototype is frozen');
      equal(await app.eval('location.protocol + "//" + location.host'), 'halvorium://localhost', 'the page origin');
      await app.until("document.fonts.status === 'loaded'", 'the fonts');
      check(
        await app.eval("[...document.fonts].some((f) => f.status === 'loaded')"),
        'no web font was loaded from the embedded assets',
      );
      // The run's violation check covers every page load of a flow: a violation made before a
      // reload (as lock, key rotation and auto-lock make) is still counted after it.
      await app.eval("(() => { const s = document.createElement('script'); s.textContent = 'window.__inline = 1'; document.head.append(s); return true; })()");
      await app.until('window.__HV_E2E__.violations.length > 0', 'the inline script refused and reported');
      await app.reload();
      await app.until('document.getElementById("root").childElementCount > 0', 'the interface after the reload');
      equal(await app.eval('window.__HV_E2E__.violations'), [], 'the reloaded page starts a record of its own');
      const kept = (await app.record()).violations;
      check(kept.length === 1 && kept[0].startsWith('script-src'), `the violation kept across the reload: ${JSON.stringify(kept)}`);
      rmSync(join(home, 'record.log'));
    },
  },
  {
    name: 'start: with no vault the setup screen shows, in Ukrainian; screenshots of its frame',
    needs: ['vault_status', 'session', 'get_settings'],
    async run({ app, out }) {
      await app.until('document.querySelector(".lock-screen h1")', 'the setup screen');
      equal(await app.heading(), uk('setup.title'), 'the setup heading');
      equal(await app.eval('document.documentElement.lang'), 'uk', 'the lang attribute');
      await checkLayout(app, 'setup');
      for (const theme of ['light', 'dark']) await app.screenshot(out, 'setup-1360x860', theme);
      await app.resize(1024, 680);
      for (const theme of ['light', 'dark']) await app.screenshot(out, 'setup-1024x680', theme);
    },
  },
  {
    name: 'start: a second instance on the same folders shows "already open"',
    needs: ['vault_status', 'session', 'get_settings'],
    async run({ app, program, home, log }) {
      await app.until('document.querySelector(".lock-screen h1")', 'the first instance on its setup screen');
      const second = await App.start({ program, home, log });
      try {
        await second.until('document.querySelector(".fatal-card h1")', 'the second instance on its fatal screen');
        equal((await second.heading()).trim(), uk('app.alreadyOpenTitle'), 'the second instance heading');
        check((await second.bodyText()).includes(uk('app.alreadyOpenBody')), 'the already-open explanation');
        equal((await second.record()).violations, [], 'policy violations in the second instance');
      } finally {
        await second.stop();
      }
      equal(await app.heading(), uk('setup.title'), 'the first instance is unaffected');
    },
  },
  {
    name: 'language: the switch changes every text and the lang attribute, and the choice is kept',
    needs: ['vault_status', 'session', 'get_settings', 'save_settings'],
    async run({ app }) {
      await app.until('document.querySelector(".lock-head .segmented")', 'the language switch');
      await app.click('.lock-head button[lang="en"]');
      await app.until("document.documentElement.lang === 'en'", 'lang="en"');
      await app.until(`document.querySelector('h1') && document.querySelector('h1').textContent === ${JSON.stringify(en('setup.title'))}`, 'the English heading');
      const cyrillic = await app.eval(`(() => {
        const left = [];
        const walk = document.createTreeWalker(document.body, NodeFilter.SHOW_TEXT);
        for (let n = walk.nextNode(); n; n = walk.nextNode()) {
          if (/[\\u0400-\\u04FF]/.test(n.textContent) && !n.parentElement.closest('[lang="uk"]')) left.push(n.textContent);
        }
        return left;
      })()`);
      equal(cyrillic, [], 'Ukrainian texts left in the English interface');
      await app.reload();
      await app.until(`document.querySelector('h1') && document.querySelector('h1').textContent === ${JSON.stringify(en('setup.title'))}`, 'English after a reload');
      equal(await app.eval('document.documentElement.lang'), 'en', 'lang after a reload');
      await app.click('.lock-head button[lang="uk"]');
      await app.until("document.documentElement.lang === 'uk'", 'lang="uk"');
      await app.until(`document.querySelector('h1').textContent === ${JSON.stringify(uk('setup.title'))}`, 'the Ukrainian heading');
    },
  },
  {
    name: 'vault creation: refusals land on their fields, the code is confirmed in lower case with O for 0, then sign-in, lock and sign-in again',
    needs: ['vault_status', 'session', 'get_settings', 'save_settings', 'create_vault', 'unlock', 'lock', 'list_patients'],
    async run({ app, out }) {
      await useEnglish(app);
      await app.clickText('button', en('setup.createReal'));
      await app.until(`document.querySelector('h1').textContent === ${JSON.stringify(en('newVault.adminTitle'))}`, 'the administrator step');
      for (const theme of ['light', 'dark']) await app.screenshot(out, 'setup-wizard', theme);
      await checkLayout(app, 'wizard: the administrator step', { out, shot: 'wizard' });
      await app.fill(en('login.username'), ADMIN.username);
      await app.fill(en('staff.displayName'), ADMIN.displayName);
      await app.fill(en('staff.passphrase'), 'short');
      await app.fill(en('staff.repeat'), 'short');
      await app.clickText('button', en('staff.next'));
      await app.until(`document.querySelector('h1').textContent === ${JSON.stringify(en('newVault.doctorTitle'))}`, 'the doctor step');
      await app.fill(en('login.username'), ADMIN.username);
      await app.fill(en('staff.displayName'), DOCTOR.displayName);
      await app.click(`select option[value="${DOCTOR.department}"]`);
      await app.fill(en('staff.passphrase'), DOCTOR_PASS);
      await app.fill(en('staff.repeat'), DOCTOR_PASS);
      await app.clickText('button', en('newVault.create'));
      // The back end refuses the short passphrase or the repeated user name: either lands on
      // its own field, in its member's step.
      const refused = await app.until(
        `(() => { const e = document.querySelector('.field-error'); return e ? [document.querySelector('h1').textContent, e.closest('.field').querySelector('label').textContent, e.textContent] : null; })()`,
        'a refusal under a field',
        30000,
      );
      const expected = [
        [en('newVault.adminTitle'), en('staff.passphrase'), en('reason.passphraseShort')],
        [en('newVault.doctorTitle'), en('login.username'), en('reason.taken')],
      ];
      check(expected.some((e) => JSON.stringify(e) === JSON.stringify(refused)), `unexpected refusal ${JSON.stringify(refused)}`);
      // Correct everything from the administrator's step on.
      if (refused[0] === en('newVault.doctorTitle')) await app.clickText('button', en('newVault.back'));
      await app.fill(en('staff.passphrase'), ADMIN_PASS);
      await app.fill(en('staff.repeat'), ADMIN_PASS);
      await app.clickText('button', en('staff.next'));
      await app.fill(en('login.username'), DOCTOR.username);
      await app.fill(en('staff.passphrase'), DOCTOR_PASS);
      await app.fill(en('staff.repeat'), DOCTOR_PASS);
      await app.clickText('button', en('newVault.create'));
      await app.until('document.querySelector(".lock-content .recovery-code")', 'the recovery code', 60000);
      const groups = await app.eval("[...document.querySelector('.lock-content .recovery-code').children].map((g) => g.textContent)");
      equal(groups.length, 7, 'groups of the recovery code');
      await checkLayout(app, 'wizard: the recovery code');
      await app.fill(en('recovery.confirmLast'), groups[5] === groups[6] ? 'ZZZZ' : groups[5]);
      await app.clickText('button', en('recovery.done'));
      await app.until(`document.body.innerText.includes(${JSON.stringify(en('recovery.mismatch'))})`, 'the mismatch message');
      await app.fill(en('recovery.confirmLast'), ` ${groups[6].toLowerCase().replace(/0/g, 'O')} `);
      await app.clickText('button', en('recovery.done'));
      await app.until(`document.querySelector('h1') && document.querySelector('h1').textContent === ${JSON.stringify(en('login.title'))}`, 'the sign-in screen');

      await signIn(app, DOCTOR.username, DOCTOR_PASS);
      await waitForShell(app);
      await app.until(`document.body.innerText.includes(${JSON.stringify(en('patients.empty'))})`, 'the empty patient list');
      await app.clickText('.topbar button', en('topbar.lock'));
      await app.until(`document.querySelector('h1') && document.querySelector('h1').textContent === ${JSON.stringify(en('login.title'))}`, 'the sign-in screen after Lock');
      await signIn(app, DOCTOR.username, DOCTOR_PASS);
      await waitForShell(app);
      // A session already open at load: a reload goes straight back into the application.
      await app.reload();
      await waitForShell(app);
    },
  },
  {
    name: 'sign-in: a wrong passphrase, then the throttle countdown after five failures',
    needs: ['vault_status', 'session', 'get_settings', 'save_settings', 'create_vault', 'unlock'],
    async run({ app }) {
      await useEnglish(app);
      await createVaultDirectly(app);
      await app.reload();
      let throttled = null;
      for (let attempt = 1; attempt <= 7 && !throttled; attempt++) {
        await signIn(app, DOCTOR.username, `wrong passphrase ${attempt}`);
        const shown = await app.until(`(() => { const a = document.querySelector('.lock-form [role="alert"]'); return a && !document.querySelector('button.lock-key.busy') ? a.textContent : ''; })()`, 'the failure text', 30000);
        if (shown === en('login.wrongCredentials')) {
          equal(await app.eval("document.querySelector('input[type=password]').value"), '', 'the passphrase is emptied');
          continue;
        }
        throttled = shown;
        check(attempt >= 5, `throttled already at attempt ${attempt}`);
      }
      check(throttled, 'no throttling after seven failures');
      const seconds = Number(/(\d+)/.exec(throttled)?.[1]);
      equal(throttled, en('login.throttled', { seconds }), 'the throttle text');
      equal(await app.eval("document.querySelector('button.lock-key').disabled"), true, 'the button during the countdown');
      await sleep(2200);
      const later = await app.eval(`(document.querySelector('.lock-form [role="alert"]') || {}).textContent || ''`);
      check(later === '' || Number(/(\d+)/.exec(later)?.[1]) < seconds, `the countdown did not move: ${later}`);
    },
  },
  {
    name: 'demo vault: one-click sign-in, list and palette search in Cyrillic and Latin (one call per pause), filters, show more, keys, break-glass',
    needs: ['vault_status', 'session', 'get_settings', 'save_settings', 'create_demo_vault', 'unlock', 'list_patients', 'sync_status', 'code_catalog', 'open_chart'],
    // The run's one demo vault is made for this flow first (the setup screen's one-click demo
    // button, see common.mjs); the flow then starts on its copy, on the sign-in screen.
    prepare: onDemoVault,
    async run({ app, program, out, log }) {
      await startOnDemoVault(app, program, log);
      for (const [w, h] of [[1360, 860], [1024, 680]]) {
        await app.resize(w, h);
        for (const theme of ['light', 'dark']) await app.screenshot(out, `sign-in-${w}x${h}`, theme);
      }
      await app.resize(1360, 860);
      await app.eval("document.documentElement.removeAttribute('data-theme') || true");
      await checkLayout(app, 'sign-in', { out, shot: 'sign-in' });
      // A doctor's account: the list then shows clinical flags and opens charts.
      const doctor = await app.eval(`[...document.querySelectorAll('.demo-account')].findIndex((b) => b.textContent.includes(${JSON.stringify(en('role.doctor'))}))`);
      check(doctor >= 0, 'no demo doctor account');
      await app.session.click((await app.session.find('.demo-account'))[doctor]);
      await waitForShell(app);
      await app.until('document.querySelectorAll(".patient-table tbody tr").length > 0', 'patient rows');
      await app.until('document.querySelector("aside.preview .preview-name")', 'the preview of the selected patient');
      for (const theme of ['light', 'dark']) await app.screenshot(out, 'patient-list', theme);
      await app.eval("document.documentElement.removeAttribute('data-theme') || true");
      await checkLayout(app, 'patient list', { out, shot: 'patient-list' });

      // Search in Cyrillic: typed in one go, it is one call with the whole text.
      // A patient of the doctor's own department: the palette opens the chart without break-glass.
      const name = await app.eval(`[...document.querySelectorAll('.patient-table tbody tr')].find((r) => !r.querySelector('[title=${JSON.stringify(en('patients.breakGlassHint'))}]')).querySelector('.patient-name').textContent`);
      const surname = name.split(/\s+/)[0];
      const prefix = surname.slice(0, Math.min(4, surname.length));
      let mark = app.calls().length;
      await typeWord(app, 'input[type=search]', prefix);
      await app.until(`document.querySelector('.badge-accent') && document.querySelector('.patients-list').getAttribute('aria-busy') === 'false'`, 'the search answer');
      await sleep(400);
      equal(searches(app, mark).map((q) => q.text), [prefix], 'list_patients calls for one typed word');
      const shown = await app.eval("[...document.querySelectorAll('.patient-table .patient-name')].map((e) => e.textContent)");
      check(shown.includes(name), `${name} is missing from the answer to ${prefix}`);
      // The same patient in Latin letters.
      const latin = transliterate(surname);
      mark = app.calls().length;
      await typeWord(app, 'input[type=search]', latin);
      await app.until(`document.querySelector('.patients-list').getAttribute('aria-busy') === 'false' && [...document.querySelectorAll('.patient-table .patient-name')].some((e) => e.textContent === ${JSON.stringify(name)})`, `${name} found as ${latin}`);
      await sleep(400);
      equal(searches(app, mark).map((q) => q.text), [latin], 'list_patients calls for the Latin word');
      // The list's answer to the cleared search comes first: its call is made after the pause.
      mark = app.calls().length;
      await app.clickText('button', en('patients.clearSearch'));
      await waitFor(() => searches(app, mark).length > 0, 'the call for the cleared search');
      await app.until(`document.querySelector('.patients-list').getAttribute('aria-busy') === 'false'`, 'the cleared search');

      // Filters: the own department, then a chosen one.
      mark = app.calls().length;
      await app.click('.filters .segmented button:first-child');
      await app.until(`document.querySelector('.filters .segmented button:first-child').getAttribute('aria-pressed') === 'true' && document.querySelector('.patients-list').getAttribute('aria-busy') === 'false'`, 'the own department');
      equal(searches(app, mark).map((q) => [q.onlyMyDepartment, q.department]), [[true, null]], 'the query of the own department');
      await app.click('.filters .segmented button:last-child');
      await app.until(`document.querySelector('.patients-list').getAttribute('aria-busy') === 'false' && document.querySelector('.filters select')`, 'all departments');

      // Show more appends a page.
      const before = await app.eval("document.querySelectorAll('.patient-table tbody tr').length");
      if (await app.eval("!!document.querySelector('.list-foot button')")) {
        await app.click('.list-foot button');
        await app.until(`document.querySelectorAll('.patient-table tbody tr').length > ${before}`, 'the next page');
      }

      // Keys: arrows move the selection, "?" opens the help, Ctrl+K the palette.
      // A patient of the doctor's own department opens without break-glass access.
      const own = await app.eval(`[...document.querySelectorAll('.patient-table tbody tr')].findIndex((r) => !r.querySelector('[title=${JSON.stringify(en('patients.breakGlassHint'))}]'))`);
      check(own >= 0, 'no patient of the own department in the list');
      await app.click(`.patient-table tbody tr:nth-child(${own + 1}) .patient-name`);
      await app.until(`document.querySelector('.patient-banner h1')`, 'a chart view');
      await app.click('.crumbs button');
      await app.until('document.querySelector(".patient-table")', 'the list again');
      await app.eval("document.querySelector('.patient-table tbody tr:first-child .patient-name').focus() || true");
      await app.session.keys(Keys.ArrowDown);
      equal(await app.eval("[...document.querySelectorAll('.patient-table tbody tr')].findIndex((r) => r.classList.contains('selected'))"), 1, 'the row after Arrow Down');
      await app.eval('document.activeElement.blur() || true');
      await app.session.keys('?');
      await app.until(`document.querySelector('[role=dialog] h2') && document.querySelector('[role=dialog] h2').textContent === ${JSON.stringify(en('keys.title'))}`, 'the keyboard help');
      await checkLayout(app, 'keyboard help');
      await app.session.keys(Keys.Escape);
      await app.until("!document.querySelector('[role=dialog]')", 'the help closed');
      mark = app.calls().length;
      await app.session.keys([Keys.Control, 'k']);
      await app.until("document.querySelector('.palette input')", 'the palette');
      await typeWord(app, '.palette input', prefix);
      await app.until(`[...document.querySelectorAll('.palette-option .palette-label')].some((e) => e.textContent === ${JSON.stringify(name)})`, `${name} in the palette`);
      await sleep(300);
      equal(searches(app, mark).map((q) => [q.text, q.limit]), [[prefix, 6]], 'palette searches for one typed word');
      await app.eval(`(() => { const o = [...document.querySelectorAll('.palette-option')].find((e) => e.querySelector('.palette-label').textContent === ${JSON.stringify(name)}); o.dispatchEvent(new MouseEvent('mousemove', { bubbles: true })); return true; })()`);
      // The pointer's highlight renders later than the event; Enter goes to what is highlighted.
      await app.until(`[...document.querySelectorAll('.palette-option')].some((e) => e.getAttribute('aria-selected') === 'true' && e.querySelector('.palette-label').textContent === ${JSON.stringify(name)})`, `${name} highlighted in the palette`);
      await app.session.keys(Keys.Enter);
      await app.until(`document.querySelector('.patient-banner h1') && document.querySelector('.patient-banner h1').textContent === ${JSON.stringify(name)}`, 'the chart opened from the palette');
      await app.click('.crumbs button');

      // Break-glass from the list: a patient of another department asks for a justification.
      await app.until('document.querySelector(".patient-table")', 'the list');
      let other = await app.eval("[...document.querySelectorAll('.patient-table tbody tr')].findIndex((r) => r.querySelector('.badge[title]') && r.textContent.includes(arguments[0]))", en('patients.breakGlass'));
      for (let pages = 0; other < 0 && pages < 5 && (await app.eval("!!document.querySelector('.list-foot button')")); pages++) {
        const count = await app.eval("document.querySelectorAll('.patient-table tbody tr').length");
        await app.click('.list-foot button');
        await app.until(`document.querySelectorAll('.patient-table tbody tr').length > ${count}`, 'the next page');
        other = await app.eval("[...document.querySelectorAll('.patient-table tbody tr')].findIndex((r) => r.textContent.includes(arguments[0]))", en('patients.breakGlass'));
      }
      check(other >= 0, 'no patient of another department in the list');
      const otherName = await app.eval(`document.querySelectorAll('.patient-table tbody tr')[${other}].querySelector('.patient-name').textContent`);
      await app.session.click((await app.session.find('.patient-table tbody tr .patient-name'))[other]);
      await app.until('document.querySelector("[role=alertdialog]")', 'the break-glass dialog');
      await checkLayout(app, 'break-glass dialog', { out, shot: 'form-break-glass' });
      await app.session.type(await app.element('[role=alertdialog] textarea'), 'Consultation requested by the surgeon on call');
      await app.clickText('[role=alertdialog] button', en('breakGlass.submit'));
      await app.until(`document.querySelector('.patient-banner h1') && document.querySelector('.patient-banner h1').textContent === ${JSON.stringify(otherName)}`, 'the chart of the other department');
    },
  },
];
