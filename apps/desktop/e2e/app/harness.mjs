// What a flow works with: the test build started by WebKitWebDriver on a data folder of its own,
// and small helpers over the page.

import { AsyncLocalStorage } from 'node:async_hooks';
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from 'node:fs';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import { Session, startDriver } from './webdriver.mjs';

export const ORIGIN = 'halvorium://localhost/';
const POLL_MS = 100;
const sleep = (ms) => new Promise((ok) => setTimeout(ok, ms));

/**
 * The lane a flow runs in (run.mjs runs flows side by side, each lane on an X server of its own):
 * `env` is laid over the runner's environment for every program the flow starts (its DISPLAY).
 */
export const lane = new AsyncLocalStorage();

/** A fresh per-user folder tree: what the program sees as HOME and its XDG folders. */
export function makeHome(prefix = 'hv-e2e-') {
  const home = mkdtempSync(join(tmpdir(), prefix));
  for (const dir of ['data', 'config']) mkdirSync(join(home, dir), { recursive: true, mode: 0o700 });
  return home;
}

export function homeEnv(home) {
  return {
    ...process.env,
    ...(lane.getStore()?.env ?? {}),
    HOME: home,
    XDG_DATA_HOME: join(home, 'data'),
    XDG_CONFIG_HOME: join(home, 'config'),
    HV_E2E_CALL_LOG: join(home, 'calls.log'),
    // Every policy violation and script error of every page load (reloads included).
    HV_E2E_RECORD_LOG: join(home, 'record.log'),
    // Scripted answers to the folder and save dialogs, one line per dialog (none: cancelled).
    HV_E2E_DIALOGS: join(home, 'dialogs.txt'),
    // While it exists, the N-th add_record from then on is refused (N is the file's number).
    HV_E2E_REFUSE_ADD_RECORD: join(home, 'refuse-add-record.txt'),
  };
}

const WINDOW_SCROLL_WATCH = `
if (!window.__hvWindowScroll) {
  const watch = { max: 0, when: '' };
  window.__hvWindowScroll = watch;
  addEventListener('scroll', () => {
    const root = document.scrollingElement || document.documentElement;
    const by = Math.max(root.scrollTop, root.scrollLeft, window.scrollY);
    if (by > watch.max) {
      const focus = document.activeElement;
      watch.max = by;
      watch.when = 'focus on ' + (focus ? [focus.tagName.toLowerCase(), ...focus.classList].join('.') : 'nothing');
    }
  }, { passive: true });
}
return Math.max(window.__hvWindowScroll.max, window.scrollY);
`;

/** One running instance of the program, driven through its window. */
export class App {
  /** `env` adds variables of the program's environment (the test build's own switches). */
  static async start({ program, home, log, env = {} }) {
    const driver = await startDriver({ env: { ...homeEnv(home), ...env }, log });
    try {
      const session = await Session.start(driver, { binary: program, args: ['--automation'] });
      const app = new App(driver, session, home);
      await session.navigate(ORIGIN);
      await app.watchWindowScroll();
      return app;
    } catch (failure) {
      const output = driver.output();
      await driver.stop();
      throw new Error(`${failure.message}${output ? `\n${output}` : ''}`);
    }
  }

  constructor(driver, session, home) {
    this.driver = driver;
    this.session = session;
    this.home = home;
  }

  /**
   * Scripts the answers of the next folder and save dialogs, one per dialog in order: `cancel`,
   * `path <path>` or `url <file URL>`. A dialog with no scripted answer left is cancelled.
   */
  answerDialogs(lines) {
    writeFileSync(join(this.home, 'dialogs.txt'), lines.map((l) => `${l}\n`).join(''));
  }

  async stop() {
    await this.session.end();
    await this.driver.stop();
  }

  /** Evaluates an expression (a function body's return value) in the page. */
  eval(expression, ...args) {
    return this.session.script(`return (${expression});`, ...args);
  }

  /** Waits until the expression is truthy in the page; answers its value. */
  async until(expression, what, timeoutMs = 15000, ...args) {
    const end = Date.now() + timeoutMs;
    let last;
    for (;;) {
      try {
        last = await this.eval(expression, ...args);
        if (last) return last;
      } catch (failure) {
        // A page in the middle of a reload has no document to ask.
        last = failure.message;
      }
      if (Date.now() > end) {
        const text = await this.bodyText().catch(() => '?');
        throw new Error(`timed out waiting for ${what}; the page reads: ${text.slice(0, 600)}`);
      }
      await sleep(POLL_MS);
    }
  }

  /** Waits for an element and answers its id for the driver. */
  async element(css, timeoutMs = 15000) {
    await this.until('document.querySelector(arguments[0])', `the element ${css}`, timeoutMs, css);
    const [found] = await this.session.find(css);
    return found;
  }

  /** The first element of `css` whose text is `text`, as a driver id. */
  async byText(css, text, timeoutMs = 15000) {
    const index = await this.until(
      `(() => { const i = [...document.querySelectorAll(arguments[0])].findIndex((e) => e.textContent.trim() === arguments[1]); return i >= 0 ? i + 1 : 0; })()`,
      `${css} reading ${JSON.stringify(text)}`,
      timeoutMs,
      css,
      text,
    );
    return (await this.session.find(css))[index - 1];
  }

  async click(css) {
    await this.session.click(await this.element(css));
  }

  async clickText(css, text) {
    await this.session.click(await this.byText(css, text));
  }

  /** Types into the field with the given label text. */
  async fill(label, text) {
    const id = await this.until(
      `(() => { const l = [...document.querySelectorAll('label')].find((e) => e.textContent.trim() === arguments[0]); return l ? l.htmlFor || 'nested' : ''; })()`,
      `the field ${JSON.stringify(label)}`,
      15000,
      label,
    );
    const field = await this.element(id === 'nested' ? 'label input' : `[id="${id}"]`);
    await this.session.clear(field);
    if (text !== '') await this.session.type(field, text);
  }

  bodyText() {
    return this.eval('document.body.innerText');
  }

  heading() {
    return this.eval("(document.querySelector('h1') || {}).textContent || ''");
  }

  /**
   * What the pages recorded: policy violations and script errors, of every page load of this home
   * (the record file outlives the reloads that lock, rotation and auto-lock make).
   */
  async record() {
    const page = await this.eval('window.__HV_E2E__ || { violations: ["no recorder in the page"], errors: [] }');
    const file = join(this.home, 'record.log');
    if (!existsSync(file)) return page;
    const lines = readFileSync(file, 'utf8')
      .split('\n')
      .filter((l) => l.length > 0);
    const kept = (prefix) => lines.filter((l) => l.startsWith(prefix)).map((l) => l.slice(prefix.length));
    return {
      violations: [...page.violations.filter((v) => v === 'no recorder in the page'), ...kept('violation ')],
      errors: kept('error '),
    };
  }

  /** The commands the page called, in order, as [name, args or null]. */
  calls() {
    const file = join(this.home, 'calls.log');
    if (!existsSync(file)) return [];
    return readFileSync(file, 'utf8')
      .split('\n')
      .filter(Boolean)
      .map((line) => {
        const tab = line.indexOf('\t');
        return tab < 0 ? [line, null] : [line.slice(0, tab), JSON.parse(line.slice(tab + 1))];
      });
  }

  /** Calls a command straight through the page's bridge (for setting a scene, never for checks). */
  invoke(command, args = {}) {
    return this.session.scriptAsync(
      'const done = arguments[2]; window.__HALVORIUM__.invoke(arguments[0], arguments[1]).then((v) => done({ ok: v === undefined ? null : v }), (e) => done({ error: e }));',
      command,
      args,
    );
  }

  async reload() {
    await this.session.navigate(ORIGIN);
    await this.watchWindowScroll();
  }

  /**
   * Watches the window's own scroll position on the current page, which must stay 0 (only the
   * screens' areas scroll): answers the largest scroll seen since the watch began on this page.
   */
  watchWindowScroll() {
    return this.session.script(WINDOW_SCROLL_WATCH);
  }

  async resize(width, height) {
    await this.session.setWindowRect(width, height);
    await this.until(
      'window.innerWidth === arguments[0] && window.innerHeight === arguments[1]',
      `a ${width}×${height} viewport`,
      5000,
      width,
      height,
    );
  }

  /** A screenshot in the light or dark theme, written to the output folder. */
  async screenshot(outDir, name, theme) {
    if (theme) await this.eval("document.documentElement.setAttribute('data-theme', arguments[0]) || true", theme);
    mkdirSync(outDir, { recursive: true });
    const file = join(outDir, `${name}${theme ? `-${theme}` : ''}.png`);
    writeFileSync(file, await this.session.screenshot());
    return file;
  }
}

export function removeHome(home) {
  rmSync(home, { recursive: true, force: true });
}

/** Fails with `what` unless the condition holds. */
export function check(condition, what) {
  if (!condition) throw new Error(what);
}

export function equal(actual, expected, what) {
  if (JSON.stringify(actual) !== JSON.stringify(expected)) {
    throw new Error(`${what}: expected ${JSON.stringify(expected)}, got ${JSON.stringify(actual)}`);
  }
}
