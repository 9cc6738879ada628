// The end-to-end flows of the chart page, its sections, forms, history, emergency view and print, run against the real
// back end in the test build (see flows.mjs for how flows are written and skipped). Every flow here starts on a copy of
// the one demo vault of the run (common.mjs).

import { execFileSync } from 'node:child_process';
import { existsSync, readFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { check, equal } from './harness.mjs';
import { checkLayout, ukShots } from './layout.mjs';
import { Keys } from './webdriver.mjs';
import { demoAccount, en, onDemoVault, refuseAddRecord, settled, signInDemo, sleep, startAgain, startOnDemoVault, tamperVault } from './common.mjs';

// The domain's checks of an exported bundle: the FHIR R4 schema and the JSON rules it cannot express.
const FHIR_VALIDATOR = join(dirname(fileURLToPath(import.meta.url)), '..', '..', '..', '..', 'libs', 'hv-domain', 'tests', 'fhir-validator');

function validateFhir(file) {
  check(
    existsSync(join(FHIR_VALIDATOR, 'node_modules')),
    `the FHIR validator is not installed: run npm ci in ${FHIR_VALIDATOR} (ctest does it in hv-domain-fhir-validator-install)`,
  );
  try {
    execFileSync(process.execPath, [join(FHIR_VALIDATOR, 'validate.js'), file], { encoding: 'utf8', stdio: 'pipe' });
  } catch (failure) {
    throw new Error(`the exported bundle fails the FHIR checks:\n${failure.stdout ?? ''}${failure.stderr ?? ''}`);
  }
}

const SIGN_IN = ['vault_status', 'session', 'get_settings', 'save_settings', 'create_demo_vault', 'unlock', 'list_patients', 'sync_status', 'code_catalog'];
const CHART = [...SIGN_IN, 'open_chart', 'patient_summary'];
// The first flow of a run also generates the shared demo vault, which takes a few minutes on a slow machine.
const LIMIT_MS = 480000;

/** Opens the chart of the first listed patient of the member's own department; answers the name. */
async function openOwnChart(app) {
  await app.until('document.querySelectorAll(".patient-table tbody tr").length > 0', 'patient rows');
  const row = await app.until(
    `(() => { const i = [...document.querySelectorAll('.patient-table tbody tr')].findIndex((r) => !r.textContent.includes(arguments[0])); return i >= 0 ? i + 1 : 0; })()`,
    'a patient of the own department',
    15000,
    en('patients.breakGlass'),
  );
  const name = await app.eval(`document.querySelectorAll('.patient-table tbody tr')[${row - 1}].querySelector('.patient-name').textContent`);
  await app.session.click((await app.session.find('.patient-table tbody tr .patient-name'))[row - 1]);
  await chartOf(app, name);
  return name;
}

async function chartOf(app, name) {
  await app.until(
    `document.querySelector('.patient-banner h1') && document.querySelector('.patient-banner h1').textContent === arguments[0] && document.querySelector('.ix-pages')`,
    `the chart of ${name}`,
    20000,
    name,
  );
}

/** The labels of the banner's action buttons. */
const bannerActions = (app) => app.eval("[...document.querySelectorAll('.patient-banner .m-acts button')].map((b) => b.textContent.trim())");

/** The count shown beside a section in the chart index. */
const indexCount = (app, section) =>
  app.eval(`Number((document.querySelector('.ix a[href$="-section-${section}"] .ix-count') || {}).textContent)`);

/** The record cards of the list card titled `title`, in order, as [title, status class, struck]. */
const cardsOf = (app, title) =>
  app.eval(`[...document.querySelectorAll('section.card')].filter((s) => s.getAttribute('aria-label') === arguments[0])
    .flatMap((s) => [...s.querySelectorAll('article.record')])
    .map((a) => [a.querySelector('.record-title').textContent.trim(), a.className.replace(/^record /, '').replace(/ highlight$/, ''),
      getComputedStyle(a.querySelector('.record-title')).textDecorationLine.includes('line-through')])`, title);

/** Clicks a record card's action button ("History", "Amend", ...) on the card titled `title`. */
async function recordAction(app, action, title) {
  await app.click(`.record-actions button[aria-label="${en('record.actionsFor', { action: en(action), title }).replace(/"/g, '\\"')}"]`);
}

/**
 * Types into the field labelled `label` the way React sees typing (the field may sit low in a dialog's scrolled body,
 * where the driver's own typing finds it not interactable).
 */
async function setField(app, label, text) {
  await app.until(
    `(() => {
      const l = [...document.querySelectorAll('label')].find((e) => e.textContent.trim() === arguments[0]);
      const field = l && (l.htmlFor ? document.getElementById(l.htmlFor) : l.querySelector('input, textarea'));
      if (!field) return false;
      field.scrollIntoView({ block: 'center' });
      const proto = field instanceof HTMLTextAreaElement ? HTMLTextAreaElement.prototype : HTMLInputElement.prototype;
      Object.getOwnPropertyDescriptor(proto, 'value').set.call(field, arguments[1]);
      field.dispatchEvent(new Event('input', { bubbles: true }));
      return true;
    })()`,
    `the field ${JSON.stringify(label)}`,
    10000,
    label,
    text,
  );
}

/** The value and the error text of the field labelled `label` (whose text starts with it). */
const fieldState = (app, label) =>
  app.eval(`(() => {
    const l = [...document.querySelectorAll('[role=dialog] label')].find((e) => e.textContent.trim().startsWith(arguments[0]));
    const field = l && document.getElementById(l.htmlFor);
    const error = field && document.getElementById(field.id + '-error');
    return field ? [field.value, error ? error.textContent.trim() : null] : null;
  })()`, label);

/** The patients of the member's own department in the patient list's last query (the call log keeps its arguments). */
async function ownListedPatients(app) {
  const listed = app.calls().filter(([command]) => command === 'list_patients');
  check(listed.length > 0, 'no patient list was asked for');
  const page = await app.invoke('list_patients', listed[listed.length - 1][1]);
  check(page.ok, `list_patients failed: ${JSON.stringify(page.error)}`);
  return page.ok.items.filter((p) => !p.requiresBreakGlass);
}

/** The id of the listed patient named `name`. */
async function listedPatientId(app, name) {
  const item = (await ownListedPatients(app)).find((p) => p.fullName === name);
  check(item, `${name} is not in the patient list`);
  return item.id;
}

/** The chart as the back end gives it. */
async function chartData(app, patientId) {
  const chart = await app.invoke('open_chart', { patientId, breakGlass: null });
  check(chart.ok, `open_chart failed: ${JSON.stringify(chart.error)}`);
  return chart.ok;
}

async function saveForm(app) {
  await app.clickText('[role=dialog] button[type=submit]', en('common.save'));
  await app.until("!document.querySelector('[role=dialog] .form-grid')", 'the form closed after saving', 20000);
}

/** Waits for a toast reading `text`. */
const toast = (app, text) =>
  app.until(`[...document.querySelectorAll('.toast-region *')].some((e) => e.textContent.trim() === arguments[0])`, `the toast ${JSON.stringify(text)}`, 15000, text);

/** The page with the print rules applied to the screen, as the printer would draw it. */
async function emulatePrint(app, on) {
  return app.eval(`(() => {
    if (!arguments[0]) { document.adoptedStyleSheets = []; return true; }
    const rules = [];
    for (const sheet of document.styleSheets)
      for (const rule of sheet.cssRules)
        if (rule instanceof CSSMediaRule && rule.media.mediaText === 'print')
          for (const inner of rule.cssRules) rules.push(inner.cssText);
    const sheet = new CSSStyleSheet();
    sheet.replaceSync(rules.join('\\n'));
    document.adoptedStyleSheets = [sheet];
    return rules.length;
  })()`, on);
}

export const FLOWS = [
  {
    name: 'chart: a doctor adds a condition, amends it with a reason, reads both versions in the history drawer, marks it entered in error (struck through, last, not counted), exports FHIR through the save dialog and prints',
    needs: [...CHART, 'add_record', 'amend_record', 'record_history', 'mark_entered_in_error', 'export_fhir', 'log_print'],
    limitMs: LIMIT_MS,
    prepare: onDemoVault,
    async run({ app, program, out, log }) {
      await startOnDemoVault(app, program, log);
      await signInDemo(app, 'doctor');
      const name = await openOwnChart(app);
      equal(await bannerActions(app), [en('chart.emergencyCard'), en('chart.exportFhir'), en('chart.print')], "a doctor's banner actions");
      await settled(app);
      await app.screenshot(out, 'chart-banner');
      await checkLayout(app, 'chart: overview', { patient: { css: '.patient-banner', name } });

      // Every source link of the summary jumps to its record: its section becomes the current one and the card is marked.
      await app.until("document.querySelector('.summary .summary-items .source-link')", 'the summary with its source links', 30000);
      const links = await app.eval("document.querySelectorAll('.summary .source-link').length");
      for (let i = 0; i < Math.min(links, 4); i++) {
        const title = await app.eval(`document.querySelectorAll('.summary .source-link')[${i}].getAttribute('aria-label').replace(/^[^:]*:\\s*/, '')`);
        await app.session.click((await app.session.find('.summary .source-link'))[i]);
        const jumped = await app.until(
          "(() => { const a = document.querySelector('article.record.highlight'); return a && [a.querySelector('.record-title').textContent.trim(), a.closest('.ix-page').id === document.querySelector('.ix a.on').getAttribute('href').slice(1)]; })()",
          `the record of source link ${i + 1}`,
        );
        equal(jumped, [title, true], `source link ${i + 1}: the marked record and its section`);
        await app.click('.ix a[href$="-section-overview"]');
        await app.until("document.querySelector('.ix a.on') && document.querySelector('.ix a.on').getAttribute('href').endsWith('-section-overview')", 'the overview again');
      }

      // Add a condition through the ICD-10 picker.
      await app.click('.ix a[href$="-section-problems"]');
      const before = await indexCount(app, 'problems');
      await app.clickText('section.card button', en('chart.addCondition'));
      await app.until(`document.querySelector('[role=dialog] h2') && document.querySelector('[role=dialog] h2').textContent === arguments[0]`, 'the condition form', 10000, en('form.conditionTitle'));
      await app.fill(en('form.icdSearch'), 'J06');
      await app.click('.picker-list .picker-option');
      // A condition's title is its diagnosis with the code in brackets.
      const picked = await app.eval("(() => { const o = document.querySelector('.picker-list .picker-option'); const code = o.querySelector('code').textContent; return o.textContent.slice(code.length).trim() + ' (' + code + ')'; })()");
      await settled(app);
      await app.screenshot(out, 'form-condition');
      await checkLayout(app, 'form: condition', { out, shot: 'form-condition' });
      await saveForm(app);
      await toast(app, en('toast.recordSaved'));
      await app.until(`Number((document.querySelector('.ix a[href$="-section-problems"] .ix-count') || {}).textContent) === ${before + 1}`, 'the problems count after adding');
      check((await cardsOf(app, en('chart.tabProblems'))).some(([title]) => title === picked), `the new condition ${picked} is not listed`);

      // Amend it with a reason: the card reads "Amended".
      await recordAction(app, 'record.amend', picked);
      await app.until(`document.querySelector('[role=dialog] h2') && document.querySelector('[role=dialog] h2').textContent === arguments[0]`, 'the amend form', 10000, en('form.amendTitle', { title: picked }));
      await checkLayout(app, 'form: amend', { out, shot: 'form-amend' });
      await app.click(`[role=dialog] select option[value="resolved"]`);
      await setField(app, en('form.amendReason'), 'Resolved after treatment');
      await saveForm(app);
      await toast(app, en('toast.recordAmended'));
      await app.until(`[...document.querySelectorAll('article.record.status-amended .record-title')].some((e) => e.textContent.trim() === arguments[0])`, 'the amended card', 10000, picked);

      // The history drawer lists both versions, the amendment with its reason.
      await recordAction(app, 'record.history', picked);
      await app.until("document.querySelectorAll('[role=dialog] .versions .version').length === 2", 'two versions in the history drawer');
      const versions = await app.eval("[...document.querySelectorAll('[role=dialog] .versions .version')].map((v) => v.innerText)");
      const joined = versions.join('\n');
      for (const text of [en('history.version', { n: 1 }), en('history.version', { n: 2 }), en('change.created'), en('change.amended'), en('history.reason', { reason: 'Resolved after treatment' })])
        check(joined.includes(text), `the history drawer lacks ${JSON.stringify(text)}: ${joined}`);
      await settled(app);
      await app.screenshot(out, 'history-drawer');
      await checkLayout(app, 'history drawer');
      await app.session.keys(Keys.Escape);
      await app.until("!document.querySelector('[role=dialog]')", 'the drawer closed');

      // Entered in error: struck through, listed last and no longer counted.
      const counted = await indexCount(app, 'problems');
      await recordAction(app, 'record.markError', picked);
      await setField(app, en('form.eieReason'), 'Entered for the wrong patient');
      await app.clickText('[role=alertdialog] button[type=submit], [role=dialog] button[type=submit]', en('form.eieSubmit'));
      await toast(app, en('toast.recordMarked'));
      await app.until(`Number((document.querySelector('.ix a[href$="-section-problems"] .ix-count') || {}).textContent) === ${counted - 1}`, 'the problems count after marking');
      const cards = await cardsOf(app, en('chart.tabProblems'));
      const last = cards[cards.length - 1];
      equal(last, [picked, 'status-enteredInError', true], 'the last problem card');

      // Export: the warning, then the scripted save dialog; the file is a FHIR bundle.
      const file = join(app.home, 'export.json');
      app.answerDialogs([`path ${file}`]);
      await app.clickText('.patient-banner .m-acts button', en('chart.exportFhir'));
      await app.until(`document.querySelector('[role=alertdialog]') && document.querySelector('[role=alertdialog]').textContent.includes(arguments[0])`, 'the export warning', 10000, en('export.warning'));
      await app.clickText('[role=alertdialog] button', en('export.confirm'));
      await toast(app, en('export.saved', { file: 'export.json' }));
      check(existsSync(file), 'no export file');
      validateFhir(file);
      const bundle = JSON.parse(readFileSync(file, 'utf8'));
      equal(bundle.resourceType, 'Bundle', 'the exported resource type');
      const types = new Set((bundle.entry ?? []).map((e) => e.resource?.resourceType));
      for (const type of ['Patient', 'Condition']) check(types.has(type), `no ${type} in the bundle: ${[...types]}`);
      // The condition marked entered in error is left out, or carried as entered in error.
      const ours = bundle.entry.filter((e) => e.resource.resourceType === 'Condition' && JSON.stringify(e.resource.code ?? {}).includes(/\(([^()]+)\)$/.exec(picked)[1]));
      check(ours.every((e) => JSON.stringify(e.resource.verificationStatus ?? {}).includes('entered-in-error')), `the condition entered in error is exported as valid: ${JSON.stringify(ours)}`);
      equal(bundle.entry.filter((e) => e.resource.resourceType === 'Condition').length - ours.length, counted - 1, 'the live conditions in the bundle');

      // Print: the print view is drawn for the printer only, black on white, with the confidentiality line.
      await app.eval('(window.print = () => { window.__printed = (window.__printed || 0) + 1; }, true)');
      await app.clickText('.patient-banner .m-acts button', en('chart.print'));
      await app.until('window.__printed === 1 && document.querySelector(".print-view")', 'the print view');
      check(app.calls().some(([name]) => name === 'log_print'), 'the print was not logged');
      equal(await app.eval("getComputedStyle(document.querySelector('.print-view')).display"), 'none', 'the print view on the screen');
      // Printed from the dark theme, the page is still black on white.
      await app.eval("document.documentElement.setAttribute('data-theme', 'dark') || true");
      check((await emulatePrint(app, true)) > 0, 'no print rules');
      const printed = await app.eval(`(() => {
        const style = (css) => getComputedStyle(document.querySelector(css));
        const view = document.querySelector('.print-view');
        return {
          shell: style('.app-shell').display,
          view: style('.print-view').display,
          background: style('body').backgroundColor,
          color: style('.print-view').color,
          heading: view.querySelector('h1').textContent,
          confidential: view.querySelector('.print-confidential').textContent,
          marks: view.textContent.split(arguments[0]).length - 1,
        };
      })()`, ` (${en('record.signatureInvalid')})`);
      equal([printed.shell, printed.view, printed.background, printed.color], ['none', 'block', 'rgb(255, 255, 255)', 'rgb(0, 0, 0)'], 'the printed page');
      equal(printed.heading, en('print.heading'), 'the print heading');
      check(/^Confidential: contains personal health data\. Printed by .+ on .+\.$/.test(printed.confidential), `the confidentiality line: ${printed.confidential}`);
      // Every record of a freshly made vault verifies: no line carries the "(Not verified!)" mark.
      equal(printed.marks, 0, '"(Not verified!)" marks on verified records');
      await settled(app);
      await app.screenshot(out, 'print-view');
      await emulatePrint(app, false);
      await app.eval("document.documentElement.removeAttribute('data-theme') || true");
    },
  },
  {
    name: 'emergency: a patient of another department through break-glass, the card, then the chart opens without asking again',
    needs: [...CHART, 'emergency_card'],
    limitMs: LIMIT_MS,
    prepare: onDemoVault,
    async run({ app, program, out, log }) {
      await startOnDemoVault(app, program, log);
      await signInDemo(app, 'doctor');
      await app.clickText('.topnav .nav-item', en('nav.emergency'));
      await app.until('document.querySelectorAll(".pick-list .pick-item").length > 0', 'the emergency pick list');
      const other = await app.until(
        `(() => { const i = [...document.querySelectorAll('.pick-list .pick-item')].findIndex((b) => b.textContent.includes(arguments[0])); return i >= 0 ? i + 1 : 0; })()`,
        'a patient of another department in the emergency list',
        15000,
        en('patients.breakGlass'),
      );
      const name = await app.eval(`document.querySelectorAll('.pick-list .pick-item')[${other - 1}].querySelector('.patient-name').textContent`);
      await app.session.click((await app.session.find('.pick-list .pick-item'))[other - 1]);
      await app.until('document.querySelector("[role=alertdialog] textarea")', 'the break-glass dialog');
      await app.session.type(await app.element('[role=alertdialog] textarea'), 'Unconscious on arrival, no relatives reachable');
      await app.clickText('[role=alertdialog] button', en('breakGlass.submit'));
      await app.until(`document.querySelector('.emergency-card .emergency-name') && document.querySelector('.emergency-card .emergency-name').textContent === arguments[0]`, 'the emergency card', 20000, name);
      check(await app.eval(`document.querySelector('.emergency-card').textContent.includes(arguments[0])`, en('breakGlass.active')), 'no break-glass badge on the card');
      await settled(app);
      await app.screenshot(out, 'emergency-card');
      await checkLayout(app, 'emergency card', { out, shot: 'emergency-card', patient: { css: '.emergency-card', name } });
      const mark = app.calls().length;
      await app.clickText('.emergency-card button', en('emergency.openChart'));
      await chartOf(app, name);
      equal(await app.eval("!!document.querySelector('[role=alertdialog]')"), false, 'a second break-glass question');
      const opened = app.calls().slice(mark).filter(([n]) => n === 'open_chart');
      check(opened.length >= 1, 'the chart was not opened');
      check(await app.eval(`document.querySelector('.patient-banner').textContent.includes(arguments[0])`, en('breakGlass.active')), 'no break-glass badge on the banner');

      // From the chart at the smallest window, the emergency card of this patient opens in view.
      await app.resize(1024, 680);
      await app.clickText('.patient-banner .m-acts button', en('chart.emergencyCard'));
      await app.until(`document.querySelector('.emergency-card .emergency-name') && document.querySelector('.emergency-card .emergency-name').textContent === arguments[0]`, 'the emergency card from the chart', 20000, name);
      await settled(app);
      await checkLayout(app, 'emergency card opened from the chart', { out, shot: 'emergency-card-from-chart', patient: { css: '.emergency-card', name } });
      await app.resize(1360, 860);
    },
  },
  {
    name: 'roles in the chart: a nurse sees no export, print or condition controls; an administrator sees demographics only',
    needs: [...CHART, 'lock'],
    limitMs: LIMIT_MS,
    prepare: onDemoVault,
    async run({ app, program, log }) {
      await startOnDemoVault(app, program, log);
      await signInDemo(app, 'nurse');
      await openOwnChart(app);
      equal(await bannerActions(app), [en('chart.emergencyCard')], "a nurse's banner actions");
      await app.click('.ix a[href$="-section-problems"]');
      const problems = `[...document.querySelectorAll('section.card')].find((s) => s.getAttribute('aria-label') === arguments[0])`;
      await app.until(problems, 'the problems card', 10000, en('chart.tabProblems'));
      equal(await app.eval(`[...${problems}.querySelectorAll('.card-header button')].map((b) => b.textContent.trim())`, en('chart.tabProblems')), [], 'add controls on the problems card');
      const actions = await app.eval(`[...new Set([...${problems}.querySelectorAll('.record-actions button')].map((b) => b.getAttribute('aria-label').split(':')[0]))]`, en('chart.tabProblems'));
      check(actions.every((a) => a === en('record.history')), `a nurse's actions on conditions: ${actions}`);

      await app.clickText('.topbar button', en('topbar.lock'));
      await app.until('document.querySelector(".demo-accounts .demo-account")', 'the sign-in screen after Lock');
      await signInDemo(app, 'admin');
      await app.until('document.querySelectorAll(".patient-table tbody tr").length > 0', 'patient rows');
      check(await app.eval(`document.body.innerText.includes(arguments[0])`, en('patients.adminNotice')), 'no notice that an administrator sees no clinical data');
      equal(await app.eval("document.querySelectorAll('.patient-table button.patient-name, .preview-open').length"), 0, 'chart links for an administrator');
      const headings = await app.eval("[...document.querySelectorAll('.patient-table thead th')].map((h) => h.textContent)");
      check(!headings.includes(en('patients.colFlags')) && !headings.includes(en('patients.colChanged')), `clinical columns for an administrator: ${headings}`);
      equal(await app.eval("[...document.querySelectorAll('.topnav .nav-item')].some((b) => b.textContent.includes(arguments[0]))", en('nav.emergency')), false, 'the emergency page for an administrator');
      // A click on a row opens nothing.
      await app.click('.patient-table tbody tr:first-child .patient-name');
      await sleep(500);
      equal(await app.eval("!!document.querySelector('.patient-banner')"), false, 'a chart opened for an administrator');
    },
  },
  {
    name: 'chart records: a doctor adds an allergy, a medication (dated today by default), a note, a triage, an encounter, vital signs and a lab result; the flowsheet and the trend chart show them',
    needs: [...CHART, 'add_record'],
    limitMs: LIMIT_MS,
    prepare: onDemoVault,
    async run({ app, program, out, log }) {
      await startOnDemoVault(app, program, log);
      await signInDemo(app, 'doctor');
      await openOwnChart(app);
      const kinds = [
        ['allergies', 'chart.addAllergy', 'form.allergyTitle', [['form.substance', 'Penicillin G']]],
        ['medications', 'chart.addMedication', 'form.medicationTitle', [['form.medName', 'Metformin'], ['form.dose', '500 mg'], ['form.frequency', 'twice a day']]],
        ['notes', 'chart.addNote', 'form.noteTitle', [['form.noteHeading', 'Follow-up visit'], ['form.noteText', 'Feels better.\nContinue the treatment.']]],
        ['encounters', 'chart.addTriage', 'form.triageTitle', [['form.complaint', 'Chest pain for two hours']]],
        ['encounters', 'chart.addEncounter', 'form.encounterTitle', [['form.encounterReason', 'Planned check-up']]],
        ['vitals', 'chart.addVitals', 'form.vitalsTitle', [['form.systolic', '128'], ['form.diastolic', '82']]],
      ];
      for (const [section, add, title, fields] of kinds) {
        await app.click(`.ix a[href$="-section-${section}"]`);
        const before = await indexCount(app, section);
        await app.clickText('.ix-pages button', en(add));
        await app.until(`document.querySelector('[role=dialog] h2') && document.querySelector('[role=dialog] h2').textContent === arguments[0]`, `the form ${title}`, 10000, en(title));
        for (const [label, text] of fields) await setField(app, en(label), text);
        await checkLayout(app, `form: ${en(title)}`, { out, shot: `form-${title.slice('form.'.length, -'Title'.length)}` });
        if (section === 'vitals') {
          await settled(app);
          await app.screenshot(out, 'form-vitals');
        }
        await saveForm(app);
        // Vital signs are one record per measurement.
        const added = section === 'vitals' ? 2 : 1;
        await app.until(`Number((document.querySelector('.ix a[href$="-section-${section}"] .ix-count') || {}).textContent) === ${before + added}`, `the ${section} count after ${add}`, 15000);
      }
      // The new note in the reader.
      await app.click('.ix a[href$="-section-notes"]');
      await app.click(`.note-read[aria-label="${en('reader.open', { title: 'Follow-up visit' })}"]`);
      await app.until("document.querySelector('.reader .reader-body') && document.getElementById('reader-title').textContent === 'Follow-up visit'", 'the note reader');
      await checkLayout(app, 'note reader', { out, shot: 'note-reader' });
      await app.session.keys(Keys.Escape);
      await app.until("!document.querySelector('.reader')", 'the note reader closed');
      // A laboratory result: a test of the catalogue, with a value inside its plausible range.
      const catalog = await app.invoke('code_catalog');
      const lab = catalog.ok.observations.find((o) => o.category === 'laboratory');
      check(lab, 'no laboratory test in the catalogue');
      const labsBefore = await indexCount(app, 'vitals');
      await app.clickText('.ix-pages button', en('chart.addLab'));
      await app.until(`document.querySelector('[role=dialog] h2') && document.querySelector('[role=dialog] h2').textContent === arguments[0]`, 'the lab form', 10000, en('form.labTitle'));
      await app.click(`[role=dialog] select option[value="${lab.code}"]`);
      const valueLabel = await app.until(`(() => { const l = [...document.querySelectorAll('[role=dialog] label')].find((e) => e.textContent.trim().startsWith(arguments[0])); return l && l.textContent.trim(); })()`, 'the value field', 10000, en('form.value'));
      await setField(app, valueLabel, ((lab.plausible[0] + lab.plausible[1]) / 2).toFixed(lab.decimals));
      await checkLayout(app, 'form: lab result', { out, shot: 'form-lab' });
      await saveForm(app);
      await app.until(`Number((document.querySelector('.ix a[href$="-section-vitals"] .ix-count') || {}).textContent) === ${labsBefore + 1}`, 'the vitals and labs count after a lab result', 15000);

      // The new blood pressure is in today's column of the flowsheet; its trend chart opens from the row.
      await app.click('.ix a[href$="-section-vitals"]');
      await app.until(`[...document.querySelectorAll('.flow-table .flow-row .flow-name')].some((b) => b.textContent.includes(arguments[0]))`, 'the blood pressure row', 10000, en('trend.bloodPressure'));
      await settled(app);
      await app.screenshot(out, 'flowsheet');
      await app.eval(`[...document.querySelectorAll('.flow-table .flow-row .flow-name')].find((b) => b.textContent.includes(arguments[0])).click() || true`, en('trend.bloodPressure'));
      await app.until("document.querySelector('.flow-more svg')", 'the trend chart');
      const svg = await app.eval("document.querySelector('.flow-more svg').textContent");
      check(svg.includes('128') || svg.includes('82') || (await app.eval("document.querySelector('.flow-more').textContent")).includes('128'), 'the trend chart lacks the new measurement');
      await app.eval("document.querySelector('.flow-more').scrollIntoView({ block: 'center' }) || true");
      await settled(app);
      await app.screenshot(out, 'trend-chart');
      await checkLayout(app, 'chart: vitals with a trend chart', { out, shot: 'chart-vitals', view: '.flow-more' });
      // Every section of a chart with vitals, reached by its key as a user does: the window itself
      // never scrolls (the sections are one page, checked at the end).
      await app.eval('document.activeElement && document.activeElement.blur() || true');
      for (const [key, section] of [['2', 'problems'], ['3', 'medications'], ['4', 'allergies'], ['5', 'vitals'], ['6', 'notes'], ['7', 'encounters'], ['1', 'overview']]) {
        await app.session.keys(key);
        await app.until(`document.querySelector('.ix a.on') && document.querySelector('.ix a.on').getAttribute('href').endsWith('-section-${section}')`, `the ${section} section by its key`);
        await settled(app);
        equal(await app.watchWindowScroll(), 0, `the window's scroll after the key of ${section}`);
      }
      await checkLayout(app, 'chart: the sections', { out, shot: 'chart-overview' });
    },
  },

  {
    name: 'vital signs: a later measurement is refused; the partial-save message, the earlier ones stored and shown, the rest saved on the second submit',
    needs: [...CHART, 'add_record'],
    limitMs: LIMIT_MS,
    prepare: onDemoVault,
    async run({ app, program, out, log }) {
      await startOnDemoVault(app, program, log);
      await signInDemo(app, 'doctor');
      const patientId = await listedPatientId(app, await openOwnChart(app));
      const catalog = await app.invoke('code_catalog');
      const pulse = catalog.ok.observations.find((o) => o.code === '8867-4');
      check(pulse, 'no heart rate in the catalogue');
      // How often each of the values is stored, as the back end gives the chart.
      const stored = async () => {
        const chart = await app.invoke('open_chart', { patientId, breakGlass: null });
        check(chart.ok, `open_chart failed: ${JSON.stringify(chart.error)}`);
        const count = (code, value) => chart.ok.records.filter((v) => v.live && v.record.kind === 'observation' && v.record.code.code === code && v.record.value === value).length;
        return [count('8480-6', 131), count('8462-4', 84), count('8867-4', 77)];
      };
      const storedBefore = await stored();
      await app.click('.ix a[href$="-section-vitals"]');
      const before = await indexCount(app, 'vitals');
      await app.clickText('.ix-pages button', en('chart.addVitals'));
      await app.until(`document.querySelector('[role=dialog] h2') && document.querySelector('[role=dialog] h2').textContent === arguments[0]`, 'the vital-signs form', 10000, en('form.vitalsTitle'));
      await setField(app, en('form.systolic'), '131');
      await setField(app, en('form.diastolic'), '84');
      const pulseLabel = await app.until(`(() => { const l = [...document.querySelectorAll('[role=dialog] label')].find((e) => e.textContent.trim().startsWith(arguments[0])); return l && l.textContent.trim(); })()`, 'the heart rate field', 10000, pulse.en);
      await setField(app, pulseLabel, '77');

      // The third add_record (the heart rate) is refused: the blood pressure is kept, the form stays open and explains.
      refuseAddRecord(app, 3);
      await app.clickText('[role=dialog] button[type=submit]', en('common.save'));
      await app.until(`document.querySelector('[role=dialog] .alert-inline') && document.querySelector('[role=dialog] .alert-inline').textContent.trim() === arguments[0]`, 'the partial-save message', 15000, en('form.partialSave'));
      equal(await fieldState(app, en('form.systolic')), ['', null], 'the saved systolic field');
      equal(await fieldState(app, en('form.diastolic')), ['', null], 'the saved diastolic field');
      equal(await fieldState(app, pulseLabel), ['77', en('reason.outOfRange')], 'the refused heart rate field');
      await app.until(`Number((document.querySelector('.ix a[href$="-section-vitals"] .ix-count') || {}).textContent) === ${before + 2}`, 'the vitals count after the partial save');
      await settled(app);
      await app.screenshot(out, 'form-vitals-partial');

      // A second submit sends only the heart rate.
      await saveForm(app);
      await toast(app, '1 measurement saved.');
      await app.until(`Number((document.querySelector('.ix a[href$="-section-vitals"] .ix-count') || {}).textContent) === ${before + 3}`, 'the vitals count after the second submit');

      // Each measurement is stored once, and the blood pressure is in the flowsheet.
      equal(await stored(), storedBefore.map((n) => n + 1), 'the stored systolic, diastolic and heart rate');
      await app.until(`[...document.querySelectorAll('.flow-table .flow-row')].some((r) => r.textContent.includes(arguments[0]) && r.textContent.includes('131'))`, 'the new blood pressure in the flowsheet', 10000, en('trend.bloodPressure'));
    },
  },
  {
    name: 'print: a record version whose signature fails verification carries the "(Not verified!)" mark in the print view, on its card and in its history; a chart with a stored row changed outside the program cannot be exported or printed',
    needs: [...CHART, 'record_history', 'log_print'],
    limitMs: LIMIT_MS,
    prepare: onDemoVault,
    async run({ app, program, out, log }) {
      await startOnDemoVault(app, program, log);
      const doctor = await demoAccount(app, 'doctor');
      await signInDemo(app, 'doctor');
      const name = await openOwnChart(app);
      const own = await ownListedPatients(app);
      check(own.length >= 2 && own[0].fullName === name, `the own patients: ${own.map((p) => p.fullName)}`);
      // A record the print view lists: a live allergy, an active condition or an active medication.
      const chart = await chartData(app, own[0].id);
      const printed = (v) =>
        v.live && v.status !== 'enteredInError' &&
        (v.record.kind === 'allergy' || (v.record.kind === 'condition' && v.record.clinicalStatus === 'active') || (v.record.kind === 'medication' && v.record.status === 'active'));
      const target = chart.records.find(printed);
      check(target, `the chart of ${name} has no printed record`);
      check(chart.records.every((v) => v.signatureValid), 'a record of the fresh demo vault fails verification');
      // And a record of the next patient, whose stored row is changed.
      const other = own[1];
      const otherRecord = (await chartData(app, other.id)).records.find((v) => v.live);
      check(otherRecord, `the chart of ${other.fullName} has no record`);

      await app.stop();
      // One more version of the record, signed with a key that is not the author's (its audit entry is genuine).
      const changed = tamperVault(app.home, program, doctor, 'forged', target.recordId);
      equal(changed.recordId, target.recordId, 'the forged record');
      const changedVersions = target.versionCount + 1;
      // A byte of the other record's stored signature flipped: the row no longer matches its audit entry.
      equal(tamperVault(app.home, program, doctor, 'record', otherRecord.recordId).recordId, otherRecord.recordId, 'the changed record');
      await startAgain(app, program, log);
      await signInDemo(app, 'doctor');
      equal(await openOwnChart(app), name, 'the chart opened again');

      // The card says its signature does not verify.
      const card = `#record-${target.recordId}`;
      await app.eval(`document.querySelector(arguments[0]).scrollIntoView({ block: 'center' }) || true`, card);
      const shown = await app.until(`(() => { const a = document.querySelector(arguments[0]); return a && [a.querySelector('.record-title').textContent.trim(), (a.querySelector('.signature-bad') || {}).textContent, (a.querySelector('.field-error') || {}).textContent]; })()`, 'the tampered record card', 15000, card);
      const [title] = shown;
      equal(shown.slice(1).map((t) => (t ?? '').trim()), [en('record.signatureInvalid'), en('record.unverifiedHint')], 'the signature state on the card');
      await settled(app);
      await app.screenshot(out, 'record-unverified');

      // The history drawer shows the forged version, and only it, not verified.
      await recordAction(app, 'record.history', title);
      await app.until("document.querySelectorAll('[role=dialog] .versions .version').length === arguments[0]", 'the versions in the history drawer', 15000, changedVersions);
      const states = await app.eval("[...document.querySelectorAll('[role=dialog] .versions .version')].filter((v) => v.querySelector('.signature-bad')).length");
      equal(states, 1, 'the versions not verified in the history drawer');
      await settled(app);
      await app.screenshot(out, 'history-unverified');
      await app.session.keys(Keys.Escape);
      await app.until("!document.querySelector('[role=dialog]')", 'the drawer closed');

      // The printed line of the record, and only it, carries the mark.
      await app.eval('(window.print = () => { window.__printed = (window.__printed || 0) + 1; }, true)');
      await app.clickText('.patient-banner .m-acts button', en('chart.print'));
      await app.until('window.__printed === 1 && document.querySelector(".print-view")', 'the print view');
      const mark = ` (${en('record.signatureInvalid')})`;
      const lines = await app.eval("[...document.querySelectorAll('.print-view li')].map((li) => li.textContent)");
      const marked = lines.filter((line) => line.endsWith(mark));
      check(marked.length === 1 && marked[0].startsWith(title), `the marked printed lines: ${JSON.stringify(marked)} (the record: ${title})`);
      check((await emulatePrint(app, true)) > 0, 'no print rules');
      await settled(app);
      await app.screenshot(out, 'print-view-unverified');
      await emulatePrint(app, false);

      // The other chart has a record changed outside the program: the warning, and export and print blocked.
      await app.clickText('.topnav .nav-item', en('nav.patients'));
      await app.until(`[...document.querySelectorAll('.patient-table tbody tr .patient-name')].some((b) => b.textContent === arguments[0])`, `${other.fullName} in the patient list`, 15000, other.fullName);
      await app.eval(`[...document.querySelectorAll('.patient-table tbody tr .patient-name')].find((b) => b.textContent === arguments[0]).click() || true`, other.fullName);
      await chartOf(app, other.fullName);
      check(await app.eval(`[...document.querySelectorAll('.patient-banner .alert-inline')].some((a) => a.textContent.trim() === arguments[0])`, en('chart.recordsAltered')), 'no warning that the records were changed');
      const blocked = await app.eval("[...document.querySelectorAll('.patient-banner .m-acts button')].map((b) => [b.textContent.trim(), b.disabled, b.title])");
      equal(blocked, [[en('chart.emergencyCard'), false, ''], [en('chart.exportFhir'), true, en('chart.exportBlocked')], [en('chart.print'), true, en('chart.exportBlocked')]], 'the banner actions of a chart changed outside the program');
      await app.eval(`document.getElementById(arguments[0]).scrollIntoView({ block: 'center' }) || true`, `record-${otherRecord.recordId}`);
      check(await app.until(`(() => { const a = document.getElementById(arguments[0]); return a && !!a.querySelector('.signature-bad'); })()`, 'the changed record not verified', 10000, `record-${otherRecord.recordId}`), 'the changed record is verified');
    },
  },
  {
    name: 'damage: one damaged page of an index in the vault file: sign-in works; the chart and a write answer that the vault file is damaged, the banner says so at once, and the administrator\'s "Verify chain" names the page',
    needs: [...CHART, 'add_record', 'lock', 'audit_page', 'verify_audit'],
    limitMs: LIMIT_MS,
    async run({ app, program, out, log }) {
      await startOnDemoVault(app, program, log);
      const doctor = await demoAccount(app, 'doctor');
      await signInDemo(app, 'doctor');
      const name = await openOwnChart(app);
      const patient = (await ownListedPatients(app)).find((p) => p.fullName === name);
      check(patient, `${name} is not in the patient list`);
      await app.stop();
      const damaged = tamperVault(app.home, program, doctor, 'page', patient.id);
      check(Number.isInteger(damaged.page) && damaged.page > 2, `the tool names no later page: ${JSON.stringify(damaged)}`);
      await startAgain(app, program, log);
      await signInDemo(app, 'doctor');
      check(!(await app.eval("!!document.querySelector('.banner-alert')")), 'an alert before anything met the damage');

      // The chart meets the damage: its answer says so, and the banner shows the alert at once.
      await app.until(`[...document.querySelectorAll('.patient-table tbody tr .patient-name')].some((b) => b.textContent === arguments[0])`, `${name} in the patient list`, 15000, name);
      await app.eval(`[...document.querySelectorAll('.patient-table tbody tr .patient-name')].find((b) => b.textContent === arguments[0]).click() || true`, name);
      const said = en('error.withCode', { message: en('error.vault_file_damaged'), code: 'integrity' });
      await app.until(`document.body.innerText.includes(arguments[0])`, 'the chart saying the vault file is damaged', 20000, said);
      await app.until(`(() => { const b = document.querySelector('.banner-alert'); return !!b && b.textContent.includes(arguments[0]); })()`, 'the damage alert in the banner', 15000, en('alert.vault_file_damaged'));
      await ukShots(app, out, 'chart-vault-damaged');

      // A write for the patient meets the damaged page too and is refused the same way.
      const added = await app.invoke('add_record', { patientId: patient.id, record: { kind: 'note', noteType: 'progress', title: 'Check', text: 'Written over a damaged page.' } });
      equal(added.error ? [added.error.code, added.error.reason] : added, ['integrity', 'vault_file_damaged'], 'the answer of the write');

      // The administrator's verification names the damaged page on the audit screen.
      await app.invoke('lock');
      await app.reload();
      await signInDemo(app, 'admin');
      await app.until(
        `(() => { const b = [...document.querySelectorAll('.topnav .nav-item')].find((e) => e.textContent.trim().startsWith(arguments[0])); if (b) b.click(); return !!b; })()`,
        'the audit navigation item',
        15000,
        en('nav.audit'),
      );
      await app.clickText('button', en('audit.verify'));
      const pages = await app.until("(document.querySelector('[data-testid=verify-damaged-pages]') || {}).textContent", 'the verification', 30000);
      equal(pages, en('audit.verifyDamagedPages', { pages: String(damaged.page) }), 'the verification\'s page list');
      await app.until(`(() => { const b = document.querySelector('.banner-alert'); return !!b && b.textContent.includes(arguments[0]); })()`, 'the damage alert in the banner', 15000, en('alert.vault_file_damaged'));
      await ukShots(app, out, 'audit-vault-damaged');
    },
  },
];
