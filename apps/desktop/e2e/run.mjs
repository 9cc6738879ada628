// Browser tests of the built page: serves dist on localhost with the same
// Content-Security-Policy the desktop shell sends, stands in for the bridge
// through an init script, and drives the system's Chromium.
//
//   node e2e/run.mjs            (builds dist first when it is missing)
//
// Screenshots go to $HV_E2E_OUT, or to halvorium-e2e in the temporary folder.

import { createHash } from 'node:crypto';
import { existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, statSync } from 'node:fs';
import { createServer } from 'node:http';
import { tmpdir } from 'node:os';
import { dirname, extname, join, normalize, resolve, sep } from 'node:path';
import { fileURLToPath } from 'node:url';
import { chromium } from 'playwright-core';
import { chartAnswers } from './chartAnswers.mjs';

const here = dirname(fileURLToPath(import.meta.url));
const appDir = resolve(here, '..');
const dist = join(appDir, 'dist');
const outDir = process.env.HV_E2E_OUT || join(tmpdir(), 'halvorium-e2e');
// Canned answers shared with the unit tests.
const fixtures = JSON.parse(readFileSync(join(appDir, 'src', 'test', 'fixtures.json'), 'utf8'));

if (!existsSync(join(dist, 'index.html'))) {
  const { build } = await import('vite');
  await build({ root: appDir, logLevel: 'warn' });
}

// The policy of the application context, with the script bundle's hash added
// to script-src the way the asset scheme adds it.
const page = readFileSync(join(dist, 'index.html'), 'utf8');
const scriptPath = /<script[^>]*\ssrc="([^"]+)"/.exec(page)?.[1];
if (!scriptPath) throw new Error('index.html names no script bundle');
const scriptHash = createHash('sha256').update(readFileSync(join(dist, scriptPath))).digest('base64');
const POLICY = [
  'default-src \'self\'',
  `script-src 'self' 'sha256-${scriptHash}'`,
  'style-src \'self\'',
  'img-src \'self\' data:',
  'font-src \'self\'',
  'connect-src ipc: http://ipc.localhost',
  'object-src \'none\'',
  'base-uri \'none\'',
  'form-action \'none\'',
  'frame-ancestors \'none\'',
  'frame-src \'none\'',
  'worker-src \'none\'',
  'media-src \'none\'',
  'manifest-src \'none\'',
].join('; ');

const TYPES = {
  '.html': 'text/html; charset=utf-8',
  '.js': 'text/javascript; charset=utf-8',
  '.css': 'text/css; charset=utf-8',
  '.woff2': 'font/woff2',
};

function fileFor(urlPath) {
  const rel = normalize(decodeURIComponent(urlPath)).replace(/^([/\\])+/, '');
  const candidates = [rel || 'index.html', `${rel}.html`, join(rel, 'index.html'), 'index.html'];
  for (const candidate of candidates) {
    const full = resolve(dist, candidate);
    if (!full.startsWith(dist + sep)) continue;
    if (existsSync(full) && statSync(full).isFile()) return full;
  }
  return join(dist, 'index.html');
}

const served = [];
const server = createServer((req, res) => {
  const url = new URL(req.url ?? '/', 'http://localhost');
  const file = fileFor(url.pathname);
  served.push(url.pathname);
  const headers = { 'Content-Type': TYPES[extname(file)] ?? 'application/octet-stream' };
  if (file.endsWith('.html')) headers['Content-Security-Policy'] = POLICY;
  res.writeHead(200, headers);
  res.end(readFileSync(file));
});
await new Promise((ok) => server.listen(0, '127.0.0.1', ok));
const origin = `http://localhost:${server.address().port}`;

// Stand-in for the bridge: frozen like the shell's, answering from a table
// of canned results and, for every other command, as the dispatcher answers
// an unknown name. It also records policy violations for the checks.
function initScript(answers) {
  const calls = [];
  const violations = [];
  document.addEventListener('securitypolicyviolation', (e) => {
    violations.push(`${e.violatedDirective} ${e.blockedURI}`);
  });
  Object.defineProperty(window, '__E2E__', { value: { calls, violations } });
  Object.defineProperty(window, '__HALVORIUM__', {
    value: Object.freeze({
      invoke(command, args) {
        calls.push(command);
        // Like the back end: once locked, no session is open.
        if (command === 'lock' && 'session' in answers) answers.session = null;
        if (Object.prototype.hasOwnProperty.call(answers, command)) {
          const answer = answers[command];
          // { echo: name } answers with the argument of that name, as a store would.
          const value = answer && typeof answer === 'object' && 'echo' in answer ? args[answer.echo] : answer;
          return Promise.resolve(JSON.parse(JSON.stringify(value ?? null)));
        }
        return Promise.reject(`Command ${command} not found`);
      },
    }),
  });
}

let passed = 0;
let failed = 0;
async function check(name, fn) {
  try {
    await fn();
    passed += 1;
    console.log(`ok   ${name}`);
  } catch (error) {
    failed += 1;
    console.log(`FAIL ${name}\n     ${error instanceof Error ? error.message : error}`);
  }
}
function expect(cond, message) {
  if (!cond) throw new Error(message);
}

mkdirSync(outDir, { recursive: true });
const profile = mkdtempSync(join(tmpdir(), 'halvorium-chromium-'));
const context = await chromium.launchPersistentContext(profile, {
  executablePath: '/usr/bin/chromium',
  headless: true,
  args: [
    '--headless',
    '--no-sandbox',
    '--disable-gpu',
    '--disable-quic',
    '--no-first-run',
    '--disable-background-networking',
    '--disable-component-update',
    '--disable-sync',
  ],
  viewport: { width: 1360, height: 860 },
  serviceWorkers: 'block',
});

async function openPage(answers, media = {}) {
  const tab = await context.newPage();
  const problems = [];
  tab.on('console', (m) => {
    if (m.type() === 'error') problems.push(`console: ${m.text()}`);
  });
  tab.on('pageerror', (e) => problems.push(`page error: ${e.message}`));
  const foreign = [];
  await tab.route('**/*', (route) => {
    const url = route.request().url();
    if (!url.startsWith(origin + '/')) {
      foreign.push(url);
      return route.abort();
    }
    return route.continue();
  });
  await tab.emulateMedia({ colorScheme: 'light', reducedMotion: 'reduce', ...media });
  // The shell freezes Object.prototype before any script of the page runs.
  await tab.addInitScript({ content: 'Object.freeze(Object.prototype)' });
  await tab.addInitScript(initScript, answers);
  await tab.goto(`${origin}/index.html`, { waitUntil: 'load' });
  await tab.evaluate(() => document.fonts.ready);
  return { tab, problems, foreign };
}

try {
  await check('dist holds one page, one script, one style sheet and the WOFF2 fonts, all hashed', async () => {
    const files = readdirSync(join(dist, 'assets')).sort();
    const scripts = files.filter((f) => f.endsWith('.js'));
    const sheets = files.filter((f) => f.endsWith('.css'));
    const fonts = files.filter((f) => f.endsWith('.woff2'));
    expect(readdirSync(dist).sort().join() === 'assets,index.html', `dist: ${readdirSync(dist)}`);
    expect(scripts.length === 1 && /^index-[\w-]{8}\.js$/.test(scripts[0]), `scripts: ${scripts}`);
    expect(sheets.length === 1 && /^index-[\w-]{8}\.css$/.test(sheets[0]), `style sheets: ${sheets}`);
    expect(fonts.length === 8 && fonts.every((f) => /^(cyrillic|cyrillic-ext|latin|latin-ext)-[\w-]{8}\.woff2$/.test(f)), `fonts: ${fonts}`);
    expect(files.length === 10, `unexpected files: ${files}`);
    for (const font of fonts) {
      expect(readFileSync(join(dist, 'assets', font)).subarray(0, 4).toString('latin1') === 'wOF2', `${font} is not WOFF2`);
    }
    const sheet = readFileSync(join(dist, 'assets', sheets[0]), 'utf8');
    expect(!sheet.includes('data:'), 'the style sheet inlines data');
    expect(!/<script>|<style|style=/.test(page), 'the page holds inline script or style');
  });

  const fatal = await openPage({});
  await check('the root shows the fatal screen when vault_status is not found', async () => {
    const card = fatal.tab.locator('.fatal-card[role="alert"]');
    await card.waitFor({ timeout: 10000 });
    const text = await card.innerText();
    expect(text.includes('Сховище недоступне'), `title missing: ${text}`);
    expect(text.includes('Код помилки: unknown.'), `code missing: ${text}`);
    expect(await fatal.tab.getAttribute('html', 'lang') === 'uk', 'page is not Ukrainian');
    expect(await fatal.tab.evaluate(() => Object.isFrozen(Object.prototype)), 'Object.prototype is not frozen');
    const calls = await fatal.tab.evaluate(() => window.__E2E__.calls);
    expect(calls.slice(0, 2).join() === 'vault_status,session', `start calls: ${calls}`);
  });
  await check('fonts come from the bundle and are used', async () => {
    await fatal.tab.evaluate(() => document.fonts.ready);
    const faces = await fatal.tab.evaluate(() =>
      [...document.fonts].filter((f) => f.status === 'loaded').map((f) => f.family.replace(/["']/g, '')),
    );
    expect(faces.includes('Wix Madefor Text'), `text face not loaded: ${faces}`);
    expect(faces.includes('Wix Madefor Display'), `display face not loaded: ${faces}`);
    const fonts = served.filter((p) => p.endsWith('.woff2'));
    expect(fonts.length >= 2 && fonts.every((p) => p.startsWith('/assets/')), `font requests: ${fonts}`);
    const heading = await fatal.tab.evaluate(() => getComputedStyle(document.querySelector('h1')).fontFamily);
    expect(heading.startsWith('"Wix Madefor Display"'), `h1 font: ${heading}`);
  });
  await check('no policy violation, page error or outside request', async () => {
    const violations = await fatal.tab.evaluate(() => window.__E2E__.violations);
    expect(violations.length === 0, `violations: ${violations}`);
    expect(fatal.problems.length === 0, fatal.problems.join('; '));
    expect(fatal.foreign.length === 0, `outside requests: ${fatal.foreign}`);
    const stored = await fatal.tab.evaluate(() => [localStorage.length, sessionStorage.length, document.cookie]);
    expect(stored.join() === '0,0,', `browser storage used: ${stored}`);
    const styled = await fatal.tab.evaluate(() => document.querySelectorAll('[style]').length);
    expect(styled === 0, `${styled} elements carry a style attribute`);
  });
  await check('the policy is in force: an inline style is refused and reported', async () => {
    const seen = await fatal.tab.evaluate(async () => {
      const el = document.createElement('style');
      el.textContent = 'body { background: red }';
      document.head.append(el);
      await new Promise((ok) => setTimeout(ok, 100));
      return window.__E2E__.violations;
    });
    expect(seen.some((v) => v.startsWith('style-src')), `no violation recorded: ${seen}`);
  });
  await fatal.tab.screenshot({ path: join(outDir, 'fatal.png') });
  await check('an invalid select shows the danger ring and keeps its chevron, also on hover', async () => {
    await fatal.tab.evaluate(() => {
      const select = document.createElement('select');
      select.className = 'select';
      select.id = 'probe-select';
      select.setAttribute('aria-invalid', 'true');
      select.append(new Option('Alpha', 'a'));
      document.body.append(select);
    });
    const look = () =>
      fatal.tab.evaluate(() => {
        const cs = getComputedStyle(document.getElementById('probe-select'));
        return [cs.backgroundImage, cs.boxShadow, cs.backgroundColor];
      });
    const [image, ring, fill] = await look();
    expect(image.includes('linear-gradient'), `no chevron: ${image}`);
    expect(ring.includes('rgb(203, 27, 27)') && ring.includes('inset'), `no danger ring: ${ring}`);
    expect(fill === 'rgb(255, 255, 255)', `fill ${fill}`);
    await fatal.tab.hover('#probe-select');
    const [hoverImage] = await look();
    expect(hoverImage.includes('linear-gradient'), `chevron lost on hover: ${hoverImage}`);
  });
  await check('reduced motion makes every transition instant and slows the spinner', async () => {
    const [state, view, spinner] = await fatal.tab.evaluate(() => {
      const root = getComputedStyle(document.documentElement);
      const probe = document.createElement('span');
      probe.className = 'spinner';
      document.body.append(probe);
      return [root.getPropertyValue('--dur-state').trim(), root.getPropertyValue('--dur-view').trim(), getComputedStyle(probe).animationDuration];
    });
    expect(state === '0s' && view === '0s' && spinner === '3s', `${state} ${view} ${spinner}`);
  });
  await check('layouts follow the width breakpoints', async () => {
    // width, then the column counts of the overview grid, the settings grid and
    // the emergency layout, and the preview column of the patient list.
    const table = [
      [1360, 2, 2, 2, '320px'],
      [1181, 2, 2, 2, '320px'],
      [1180, 1, 1, 1, '320px'],
      [1101, 1, 1, 1, '320px'],
      [1100, 1, 1, 1, '280px'],
    ];
    for (const [width, overview, settings, emergency, preview] of table) {
      await fatal.tab.setViewportSize({ width, height: 860 });
      const got = await fatal.tab.evaluate(() => {
        const columns = (cls) => {
          const el = document.createElement('div');
          el.className = cls;
          el.append(document.createElement('div'), document.createElement('div'));
          document.body.append(el);
          const value = getComputedStyle(el).gridTemplateColumns.split(' ');
          el.remove();
          return value;
        };
        return [
          columns('overview-grid').length,
          columns('settings-grid').length,
          columns('emergency-layout').length,
          columns('patients-layout').at(-1),
        ];
      });
      const want = [overview, settings, emergency, preview];
      expect(got.join() === want.join(), `at ${width}: ${got} instead of ${want}`);
    }
    await fatal.tab.setViewportSize({ width: 1360, height: 860 });
  });
  await check('at the smallest window the lock screen tightens', async () => {
    await fatal.tab.setViewportSize({ width: 1024, height: 680 });
    const [clock, logo, hintShown] = await fatal.tab.evaluate(() => {
      const host = document.createElement('div');
      host.className = 'lock-screen';
      const clockEl = document.createElement('div');
      clockEl.className = 'lock-clock';
      clockEl.textContent = '09:05';
      const logoEl = document.createElementNS('http://www.w3.org/2000/svg', 'svg');
      logoEl.setAttribute('class', 'logo lock-logo');
      const form = document.createElement('form');
      form.className = 'lock-form';
      const hint = document.createElement('span');
      hint.className = 'field-hint';
      hint.textContent = 'hint';
      form.append(hint);
      host.append(clockEl, logoEl, form);
      document.body.append(host);
      return [getComputedStyle(clockEl).fontSize, getComputedStyle(logoEl).width, getComputedStyle(hint).display !== 'none'];
    });
    expect(clock === '133.12px', `clock ${clock}`);
    expect(logo === '72px', `logo ${logo}`);
    expect(!hintShown, 'lock form hints still shown');
    await fatal.tab.setViewportSize({ width: 1360, height: 860 });
  });

  const signIn = await openPage(
    {
      vault_status: fixtures.vault,
      session: null,
      get_settings: fixtures.enDark,
      save_settings: { echo: 'settings' },
    },
    { colorScheme: 'light' },
  );
  await check('saved settings set the language and the dark theme', async () => {
    await signIn.tab.locator('h1', { hasText: 'Sign in' }).waitFor({ timeout: 10000 });
    const [lang, theme, bg] = await signIn.tab.evaluate(() => [
      document.documentElement.lang,
      document.documentElement.dataset.theme,
      getComputedStyle(document.body).backgroundColor,
    ]);
    expect(lang === 'en' && theme === 'dark', `lang ${lang}, theme ${theme}`);
    expect(bg === 'rgb(18, 21, 20)', `background ${bg}`);
    const pressed = await signIn.tab.getAttribute('.segmented button[lang="en"]', 'aria-pressed');
    expect(pressed === 'true', 'English not pressed');
    const violations = await signIn.tab.evaluate(() => window.__E2E__.violations);
    expect(violations.length === 0 && signIn.problems.length === 0, `${violations} ${signIn.problems}`);
  });
  await signIn.tab.screenshot({ path: join(outDir, 'sign-in-dark.png') });
  await check('the language switch saves the settings and the page follows', async () => {
    await signIn.tab.click('.segmented button[lang="uk"]');
    await signIn.tab.locator('h1', { hasText: 'Вхід' }).waitFor({ timeout: 5000 });
    const [lang, theme, calls] = await signIn.tab.evaluate(() => [
      document.documentElement.lang,
      document.documentElement.dataset.theme,
      window.__E2E__.calls,
    ]);
    expect(lang === 'uk' && theme === 'dark', `lang ${lang}, theme ${theme}`);
    expect(calls.filter((c) => c === 'save_settings').length === 1, `calls: ${calls}`);
  });

  const signedIn = await openPage({
    vault_status: fixtures.vault,
    session: fixtures.session,
    get_settings: { language: 'uk', theme: 'light', autoLockMinutes: 5, contentProtection: true },
    touch: null,
    lock: null,
  });
  await check('an open session shows the application, reports activity, and lock returns to sign-in', async () => {
    await signedIn.tab.locator('.app-shell').waitFor({ timeout: 10000 });
    await signedIn.tab.mouse.move(200, 200);
    await signedIn.tab.mouse.move(220, 240);
    await signedIn.tab.keyboard.press('Shift');
    const touches = await signedIn.tab.evaluate(() => window.__E2E__.calls.filter((c) => c === 'touch').length);
    expect(touches === 1, `touch sent ${touches} times`);
    await signedIn.tab.click('button:has-text("Заблокувати")');
    await signedIn.tab.locator('h1', { hasText: 'Вхід' }).waitFor({ timeout: 5000 });
    const calls = await signedIn.tab.evaluate(() => window.__E2E__.calls);
    expect(calls.filter((c) => c === 'vault_status').length === 2, `calls: ${calls}`);
    expect(signedIn.problems.length === 0, signedIn.problems.join('; '));
  });

  const system = await openPage(
    { vault_status: fixtures.noVault, session: null },
    { colorScheme: 'dark' },
  );
  await check('without a theme setting the system preference chooses the palette', async () => {
    await system.tab.locator('h1').waitFor({ timeout: 10000 });
    const [theme, bg] = await system.tab.evaluate(() => [
      document.documentElement.hasAttribute('data-theme'),
      getComputedStyle(document.body).backgroundColor,
    ]);
    expect(theme === false && bg === 'rgb(18, 21, 20)', `data-theme ${theme}, background ${bg}`);
    await system.tab.emulateMedia({ colorScheme: 'light' });
    const light = await system.tab.evaluate(() => getComputedStyle(document.body).backgroundColor);
    expect(light === 'rgb(248, 249, 248)', `light background ${light}`);
  });
  await check('printing is black on white whatever the theme', async () => {
    await system.tab.emulateMedia({ colorScheme: 'dark', media: 'print' });
    const [bg, fg] = await system.tab.evaluate(() => [
      getComputedStyle(document.body).backgroundColor,
      getComputedStyle(document.body).color,
    ]);
    expect(bg === 'rgb(255, 255, 255)' && fg === 'rgb(0, 0, 0)', `print colours ${bg} / ${fg}`);
  });
  await check('print hides the shell, toasts and dialogs, shows print-only, and keeps the recovery sheet apart', async () => {
    await system.tab.emulateMedia({ colorScheme: 'light', media: 'print' });
    // class of a probe placed directly in the body, root class, whether it shows
    const table = [
      ['app-shell', '', false],
      ['toast-region', '', false],
      ['dialog-backdrop', '', false],
      ['drawer-backdrop', '', false],
      ['print-only', '', true],
      ['recovery-sheet print-only', '', false],
      ['recovery-sheet print-only', 'printing-recovery', true],
      ['print-only', 'printing-recovery', false],
      ['app-shell', 'printing-recovery', false],
    ];
    for (const [cls, rootClass, shown] of table) {
      const [display, bg, fg] = await system.tab.evaluate(
        ([c, r]) => {
          document.documentElement.dataset.theme = 'dark';
          if (r) document.documentElement.classList.add(r);
          const el = document.createElement('div');
          el.className = c;
          el.textContent = 'probe';
          document.body.append(el);
          const cs = getComputedStyle(el);
          const out = [cs.display, getComputedStyle(document.body).backgroundColor, getComputedStyle(document.body).color];
          el.remove();
          if (r) document.documentElement.classList.remove(r);
          delete document.documentElement.dataset.theme;
          return out;
        },
        [cls, rootClass],
      );
      expect((display !== 'none') === shown, `${cls} with root class "${rootClass}": display ${display}`);
      expect(bg === 'rgb(255, 255, 255)' && fg === 'rgb(0, 0, 0)', `dark theme prints ${bg} / ${fg}`);
    }
    await system.tab.emulateMedia({ media: 'screen' });
  });
  // The chart, its dialogs, the print view and the emergency card, on canned answers.
  const writer = {
    ...fixtures.session,
    permissions: {
      ...fixtures.session.permissions,
      writableKinds: ['condition', 'allergy', 'medication', 'observation', 'note', 'encounter', 'triage'],
      export: true,
    },
  };
  const chart = await openPage({
    vault_status: fixtures.vault,
    get_settings: { language: 'en', theme: 'light', autoLockMinutes: 5, contentProtection: true },
    ...chartAnswers(writer),
  });
  const shot = (selector, name) => chart.tab.locator(selector).first().screenshot({ path: join(outDir, name) });
  await check('the chart opens with its banner, critical line and summary', async () => {
    await chart.tab.click('button[aria-label="Open chart: Iryna Bondarenko"]', { timeout: 10000 });
    await chart.tab.locator('.patient-banner').waitFor({ timeout: 10000 });
    await chart.tab.locator('.summary-section').first().waitFor({ timeout: 5000 });
    const crit = await chart.tab.locator('.crit-line').innerText();
    expect(crit.includes('Penicillin') && crit.includes('Warfarin'), `critical line: ${crit}`);
    await shot('.patient-banner', 'chart-banner.png');
    await chart.tab.screenshot({ path: join(outDir, 'chart-overview.png') });
  });
  await check('the flowsheet and the trend chart of a row', async () => {
    await chart.tab.keyboard.press('5');
    await chart.tab.click('.flow-name:has-text("Heart rate")');
    const plot = chart.tab.locator('svg.trend-plot');
    await plot.waitFor({ timeout: 5000 });
    await chart.tab.locator('.flow').first().scrollIntoViewIfNeeded();
    const box = await plot.boundingBox();
    await chart.tab.mouse.move(box.x + box.width * 0.55, box.y + box.height / 2);
    await chart.tab.locator('.trend-tip').waitFor({ timeout: 5000 });
    const cells = await chart.tab.locator('.flow-table thead .flow-day').count();
    expect(cells === 6, `${cells} day columns`);
    await shot('.flow', 'flowsheet-trend.png');
  });
  await check('a record form and the history drawer', async () => {
    await chart.tab.click('button:has-text("Record vitals")');
    await chart.tab.locator('.dialog-wide').waitFor({ timeout: 5000 });
    await shot('.dialog-wide', 'form-vitals.png');
    await chart.tab.keyboard.press('Escape');
    await chart.tab.keyboard.press('2');
    await chart.tab.click('button[aria-label="History: Essential hypertension (I10)"]');
    await chart.tab.locator('ol.versions li').nth(1).waitFor({ timeout: 5000 });
    await shot('.drawer', 'history-drawer.png');
    await chart.tab.keyboard.press('Escape');
  });
  await check('the print view prints black on white with its marks and the confidentiality line', async () => {
    await chart.tab.evaluate(() => {
      window.print = () => undefined;
    });
    await chart.tab.click('button:has-text("Print")');
    await chart.tab.locator('.print-view').waitFor({ state: 'attached', timeout: 5000 });
    await chart.tab.emulateMedia({ media: 'print' });
    const [text, bg, fg, shellShown] = await chart.tab.evaluate(() => [
      document.querySelector('.print-view').innerText,
      getComputedStyle(document.body).backgroundColor,
      getComputedStyle(document.querySelector('.print-view')).color,
      getComputedStyle(document.querySelector('.app-shell')).display !== 'none',
    ]);
    expect(bg === 'rgb(255, 255, 255)' && fg === 'rgb(0, 0, 0)', `print colours ${bg} / ${fg}`);
    expect(!shellShown, 'the shell prints');
    expect(text.includes('Penicillin') && text.includes('(Not verified!)'), 'no unverified mark');
    expect(/Confidential: contains personal health data\. Printed by Olena Kovalenko on /.test(text), 'no confidentiality line');
    await chart.tab.screenshot({ path: join(outDir, 'print-view.png'), fullPage: true });
    await chart.tab.emulateMedia({ media: 'screen' });
    await chart.tab.evaluate(() => window.dispatchEvent(new Event('afterprint')));
    expect((await chart.tab.locator('.print-view').count()) === 0, 'the print view stays after printing');
  });
  await check('the emergency card opens for the chart patient', async () => {
    await chart.tab.click('button:has-text("Emergency card")');
    await chart.tab.locator('.emergency-card').waitFor({ timeout: 5000 });
    const blood = await chart.tab.locator('.blood-huge strong').innerText();
    expect(blood === 'A Rh+', `blood ${blood}`);
    await shot('.emergency-card', 'emergency-card.png');
  });
  await check('the chart screens set no inline style and raise no error or policy violation', async () => {
    const [styled, violations] = await chart.tab.evaluate(() => [
      // The browser itself may leave an empty style attribute on a search field.
      [...document.querySelectorAll('[style]:not([style=""])')].map((e) => e.outerHTML.slice(0, 120)),
      window.__E2E__.violations,
    ]);
    expect(styled.length === 0, `elements carry a style attribute: ${styled}`);
    expect(violations.length === 0, `violations: ${violations}`);
    expect(chart.problems.length === 0, chart.problems.join('; '));
  });
  // The audit log and the settings tabs of an administrator, on canned answers, in both themes.
  const admin = {
    ...fixtures.session,
    user: { ...fixtures.session.user, id: 'admin-1', username: 'anna', displayName: 'Anna Admin', role: 'admin', department: null },
    permissions: { ...fixtures.session.permissions, readClinical: false, writableKinds: [], viewAudit: true, manageVault: true, grantClinicalAccess: false },
  };
  const fingerprint = 'ab12cd34ef56ab78cd90ef12ab34cd56ef78ab90cd12ef34ab56cd78ef90ab12';
  const auditItems = [
    { seq: 3, at: '2026-03-01T10:05:00Z', action: 'chart.break_glass', actor: { id: 'd-1', displayName: 'Olena Kovalenko', role: 'doctor' }, patientId: 'p-1', patientName: 'Iryna Bondarenko', recordId: null, detail: '<b>reason</b>=emergency', signerFingerprint: fingerprint, verified: true },
    { seq: 2, at: '2026-03-01T10:01:00Z', action: 'settings.changed', actor: { id: 'admin-1', displayName: 'Anna Admin', role: 'admin' }, patientId: null, patientName: null, recordId: null, detail: 'updateChannel=beta', signerFingerprint: fingerprint, verified: false },
    { seq: 1, at: '2026-03-01T10:00:00Z', action: 'vault.created', actor: null, patientId: null, patientName: null, recordId: null, detail: null, signerFingerprint: fingerprint, verified: true },
  ];
  const adminAnswers = {
    ...chartAnswers(admin),
    session: admin,
    audit_page: { items: auditItems, nextCursor: null, total: 3 },
    verify_audit: { ok: false, entriesChecked: 2, failureSeq: 2, failureReason: 'signature does not verify' },
    sync_status: { mode: 'localOnly', transports: [{ kind: 'lan', state: { type: 'connected', peers: 2 } }, { kind: 'cloudRelay', state: { type: 'planned' } }], pendingOutbound: 0 },
    app_info: { version: '1.4.0', sqlcipherVersion: '4.6.1', cryptoProvider: 'libsodium' },
    list_staff: [
      { id: 'admin-1', username: 'anna', displayName: 'Anna Admin', role: 'admin', department: null, canSignIn: true, clinicalAccess: 'notClinical', keyFingerprint: fingerprint },
      { id: 'n-1', username: 'maria', displayName: 'Maria Shevchenko', role: 'nurse', department: 'surgery', canSignIn: true, clinicalAccess: 'awaitingGrant', keyFingerprint: fingerprint },
    ],
    recovery_status: { set: true, used: false },
    backup_status: { settings: { destinations: ['/mnt/backup-share'], lastBackupAt: '2026-03-01T02:00:00Z', lastBackupId: 'b-1', due: true, logDamaged: false }, running: false, lastAttempt: null },
    update_status: { version: '1.4.0', channel: 'stable', autoCheck: true, lastCheckedAt: '2026-03-01T09:00:00Z', lastError: null, available: { version: '1.5.0', notes: 'Faster search.\n<script>alert(1)</script>', date: '2026-02-28T09:00:00Z' }, installError: null },
  };
  for (const theme of ['light', 'dark']) {
    const adm = await openPage({ ...adminAnswers, vault_status: fixtures.vault, get_settings: { language: 'en', theme, autoLockMinutes: 5, contentProtection: true } });
    await check(`the audit log and the settings tabs in the ${theme} theme`, async () => {
      await adm.tab.getByRole('button', { name: 'Audit log' }).click({ timeout: 10000 });
      await adm.tab.locator('table.table tbody tr').first().waitFor({ timeout: 5000 });
      await adm.tab.getByRole('button', { name: 'Verify chain' }).click();
      await adm.tab.locator('.alert-inline[role="alert"]').waitFor({ timeout: 5000 });
      const detail = await adm.tab.locator('td.audit-detail').first().innerText();
      expect(detail === '<b>reason</b>=emergency', `audit detail: ${detail}`);
      await adm.tab.screenshot({ path: join(outDir, `audit-${theme}.png`) });
      await adm.tab.getByRole('button', { name: 'Settings' }).first().click();
      for (const [name, ready] of [
        ['General', 'form.settings-form'],
        ['Network', 'ul.transport-list'],
        ['Security', 'code.fingerprint-block'],
        ['Staff', 'table.table tbody tr'],
        ['Backups', 'ul.destination-list'],
        ['Updates', '.update-card'],
      ]) {
        await adm.tab.getByRole('tab', { name }).click();
        await adm.tab.locator(ready).first().waitFor({ timeout: 5000 });
        await adm.tab.screenshot({ path: join(outDir, `settings-${name.toLowerCase()}-${theme}.png`) });
      }
      const scripts = await adm.tab.locator('.release-notes script').count();
      expect(scripts === 0, 'release notes were rendered as markup');
      expect(adm.problems.length === 0, adm.problems.join('; '));
      const violations = await adm.tab.evaluate(() => window.__E2E__.violations);
      expect(violations.length === 0, `violations: ${violations}`);
    });
    await adm.tab.close();
  }
} finally {
  await context.close();
  server.close();
  rmSync(profile, { recursive: true, force: true });
}

console.log(`screenshots in ${outDir}`);
console.log(`${passed} passed, ${failed} failed`);
process.exit(failed === 0 ? 0 : 1);
