// A small W3C WebDriver client over fetch, for WebKitWebDriver driving the test build of the
// program. Every request has its own time-out: a driver that cannot start the program would
// otherwise leave a new-session request hanging for minutes.

import { spawn } from 'node:child_process';
import { readFileSync, readdirSync } from 'node:fs';
import { createServer } from 'node:net';

const ELEMENT = 'element-6066-11e4-a52e-4f735466cecf';

export class WebDriverError extends Error {
  constructor(what, status, value) {
    super(`${what}: ${value?.error ?? status} ${value?.message ?? ''}`.trim());
    this.error = value?.error;
  }
}

/** A free TCP port on the loopback interface. */
export function freePort() {
  return new Promise((resolve, reject) => {
    const server = createServer();
    server.unref();
    server.on('error', reject);
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      server.close(() => resolve(port));
    });
  });
}

const sleep = (ms) => new Promise((ok) => setTimeout(ok, ms));

/** The ids of every process below `pid` (read from /proc), deepest first. */
function descendants(pid) {
  const children = new Map();
  for (const entry of readdirSync('/proc')) {
    if (!/^\d+$/.test(entry)) continue;
    try {
      const stat = readFileSync(`/proc/${entry}/stat`, 'utf8');
      const parent = Number(stat.slice(stat.lastIndexOf(')') + 2).split(' ')[1]);
      if (!children.has(parent)) children.set(parent, []);
      children.get(parent).push(Number(entry));
    } catch {
      // The process ended while we looked.
    }
  }
  const found = [];
  const walk = (p) => {
    for (const child of children.get(p) ?? []) {
      walk(child);
      found.push(child);
    }
  };
  walk(pid);
  return found;
}

/**
 * Starts WebKitWebDriver on a free port with the given environment (the program it starts
 * inherits it) and waits until it answers.
 */
export async function startDriver({ env, log = () => {} } = {}) {
  const port = await freePort();
  const child = spawn('WebKitWebDriver', [`--port=${port}`], { env, stdio: ['ignore', 'pipe', 'pipe'] });
  const output = [];
  const keep = (chunk) => {
    output.push(String(chunk));
    if (output.length > 200) output.shift();
  };
  child.stdout.on('data', keep);
  child.stderr.on('data', keep);
  const base = `http://127.0.0.1:${port}`;
  for (let waited = 0; ; waited += 100) {
    if (child.exitCode !== null) throw new Error(`WebKitWebDriver ended at start: ${output.join('')}`);
    try {
      const res = await fetch(`${base}/status`, { signal: AbortSignal.timeout(1000) });
      if (res.ok) break;
    } catch {
      // Not listening yet.
    }
    if (waited > 10000) throw new Error('WebKitWebDriver did not start listening within 10 s');
    await sleep(100);
  }
  log(`driver on port ${port}`);
  return {
    base,
    output: () => output.join(''),
    /** Ends the driver and whatever it started that is still running, by process id. */
    async stop() {
      const below = child.exitCode === null ? descendants(child.pid) : [];
      for (const pid of [...below, child.pid]) {
        try {
          process.kill(pid, 'SIGTERM');
        } catch {
          // Already gone.
        }
      }
      for (let i = 0; i < 30 && child.exitCode === null; i++) await sleep(100);
      for (const pid of [...below, child.pid]) {
        try {
          process.kill(pid, 'SIGKILL');
        } catch {
          // Already gone.
        }
      }
    },
  };
}

async function request(base, method, path, body, timeoutMs, what) {
  let res;
  try {
    res = await fetch(`${base}${path}`, {
      method,
      headers: body === undefined ? {} : { 'Content-Type': 'application/json' },
      body: body === undefined ? undefined : JSON.stringify(body),
      signal: AbortSignal.timeout(timeoutMs),
    });
  } catch (failure) {
    throw new Error(`${what}: no answer within ${timeoutMs} ms (${failure.name})`);
  }
  const text = await res.text();
  let parsed;
  try {
    parsed = JSON.parse(text);
  } catch {
    throw new Error(`${what}: ${res.status} ${text.slice(0, 200)}`);
  }
  if (!res.ok) throw new WebDriverError(what, res.status, parsed.value);
  return parsed.value;
}

/** One session: the program started by the driver, driven through its main window. */
export class Session {
  static async start(driver, { binary, args = [], timeoutMs = 30000 }) {
    const value = await request(
      driver.base,
      'POST',
      '/session',
      {
        capabilities: {
          alwaysMatch: {
            'webkitgtk:browserOptions': { binary, args },
            timeouts: { script: 20000, pageLoad: 20000, implicit: 0 },
          },
        },
      },
      timeoutMs,
      'new session',
    );
    return new Session(driver.base, value.sessionId);
  }

  constructor(base, id) {
    this.base = base;
    this.id = id;
  }

  call(method, path, body, timeoutMs = 30000) {
    return request(this.base, method, `/session/${this.id}${path}`, body, timeoutMs, `${method} ${path}`);
  }

  navigate(url) {
    return this.call('POST', '/url', { url });
  }

  url() {
    return this.call('GET', '/url');
  }

  /** Runs a function body in the page; `arguments` are the given values. */
  script(body, ...args) {
    return this.call('POST', '/execute/sync', { script: body, args });
  }

  /** Runs a function body whose last argument is the callback that ends it. */
  scriptAsync(body, ...args) {
    return this.call('POST', '/execute/async', { script: body, args });
  }

  async find(css) {
    const found = await this.call('POST', '/elements', { using: 'css selector', value: css });
    return found.map((e) => e[ELEMENT]);
  }

  /**
   * Clicks an element once it stands still. One near the bottom of the window or out of view is
   * first brought to the middle: the driver would scroll it only as far as the bottom edge, where
   * the toasts sit. An element still moving (the chart's index scrolls smoothly to its section)
   * is waited for, or the click would land where it was a frame ago. A click that something else
   * intercepts (a toast, a dialog still closing) was not delivered, so it is tried again for a
   * while.
   */
  async click(element, timeoutMs = 10000) {
    const end = Date.now() + timeoutMs;
    for (;;) {
      await this.scriptAsync(
        `const [e, done] = arguments;
         let last = '';
         let frames = 0;
         const step = () => {
           const r = e.getBoundingClientRect();
           if (r.top < 0 || r.bottom > window.innerHeight - 160) e.scrollIntoView({ block: 'center', inline: 'nearest' });
           const now = r.top + ' ' + r.left;
           if (now === last || ++frames > 90) return done(true);
           last = now;
           requestAnimationFrame(step);
         };
         requestAnimationFrame(step);`,
        { [ELEMENT]: element },
      ).catch(() => {});
      try {
        return await this.call('POST', `/element/${element}/click`, {});
      } catch (failure) {
        if (!(failure instanceof WebDriverError) || failure.error !== 'element click intercepted' || Date.now() > end) throw failure;
      }
      await sleep(250);
    }
  }

  type(element, text) {
    return this.call('POST', `/element/${element}/value`, { text });
  }

  clear(element) {
    return this.call('POST', `/element/${element}/clear`, {});
  }

  text(element) {
    return this.call('GET', `/element/${element}/text`);
  }

  /** Presses keys on the focused element, through the actions API (modifiers held down). */
  async keys(...sequence) {
    const actions = [];
    for (const key of sequence) {
      const parts = Array.isArray(key) ? key : [key];
      for (const p of parts) actions.push({ type: 'keyDown', value: p });
      for (const p of [...parts].reverse()) actions.push({ type: 'keyUp', value: p });
    }
    await this.call('POST', '/actions', { actions: [{ type: 'key', id: 'keyboard', actions }] });
    await this.call('DELETE', '/actions');
  }

  setWindowRect(width, height) {
    return this.call('POST', '/window/rect', { width, height });
  }

  async screenshot() {
    // Two animation frames first: a freshly started renderer may otherwise hand over an
    // earlier frame.
    await this.scriptAsync('const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => done(true)));');
    return Buffer.from(await this.call('GET', '/screenshot'), 'base64');
  }

  async end() {
    try {
      await request(this.base, 'DELETE', `/session/${this.id}`, undefined, 10000, 'delete session');
    } catch {
      // The driver is stopped next in any case.
    }
  }
}

export const Keys = Object.freeze({
  Enter: '\uE007',
  Escape: '\uE00C',
  Control: '\uE009',
  Meta: '\uE03D',
  ArrowDown: '\uE015',
  ArrowUp: '\uE013',
  Backspace: '\uE003',
});
