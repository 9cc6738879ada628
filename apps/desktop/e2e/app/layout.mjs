// The layout check of a screen: at the smallest and the default window size, in both languages
// and both themes, no text is wider than its box, no two boxes of a row or a grid overlap, no cell
// is cut at the edge of a box that scrolls sideways without a cue, a view opened for a patient
// shows that patient, the window itself has never scrolled and the top bar is in view; and the
// accessibility engine finds nothing serious (axe.mjs). It runs inside the flow's own
// session, on the screen the flow has reached, and leaves the window, the language and the theme
// as it found them.

import { accessibilityFaults } from './axe.mjs';
import { settled, sleep } from './common.mjs';

export const LAYOUT_SIZES = [
  [1024, 680],
  [1360, 860],
];
const LANGUAGES = ['uk', 'en'];
const THEMES = ['light', 'dark'];

// Runs in the page: answers the faults of the screen as it is drawn now, each a line of text.
const MEASURE = String.raw`
const [patient] = arguments;
const faults = [];
const root = document.scrollingElement || document.documentElement;
const watch = window.__hvWindowScroll;
if (watch && watch.max > 0) faults.push('the window scrolled by ' + watch.max + ' px (' + watch.when + ')');
if (root.scrollTop !== 0 || root.scrollLeft !== 0 || window.scrollY !== 0)
  faults.push('the window is scrolled to ' + root.scrollLeft + ',' + root.scrollTop);
if (root.scrollHeight > innerHeight + 1 || root.scrollWidth > innerWidth + 1)
  faults.push('the page is ' + root.scrollWidth + '×' + root.scrollHeight + ' in a ' + innerWidth + '×' + innerHeight + ' window');

const name = (el) => {
  const part = (e) => {
    let s = e.tagName.toLowerCase();
    if (e.id) s += '#' + e.id;
    for (const c of e.classList) s += '.' + c;
    return s;
  };
  const path = [];
  for (let e = el; e && e !== document.body && path.length < 3; e = e.parentElement) path.unshift(part(e));
  const text = (el.innerText || el.textContent || '').replace(/\s+/g, ' ').trim().slice(0, 60);
  return path.join(' > ') + (text ? ' "' + text + '"' : '');
};
const px = (n) => Math.round(n * 10) / 10;

const topbar = document.querySelector('.topbar');
if (topbar) {
  const r = topbar.getBoundingClientRect();
  if (r.top < 0 || r.bottom > innerHeight || r.height === 0)
    faults.push('the top bar is out of view: top ' + px(r.top) + ', bottom ' + px(r.bottom) + ' in ' + innerHeight);
}

// With a dialog or drawer open, what lies behind it is checked on its own screen.
const dialogs = [...document.querySelectorAll('[role=dialog], [role=alertdialog]')];
const scopes = dialogs.length > 0 ? dialogs : [document.body];
const drawn = (el) => el.getClientRects().length > 0;
const styles = new Map();
const style = (el) => {
  let s = styles.get(el);
  if (!s) styles.set(el, (s = getComputedStyle(el)));
  return s;
};
// Visually hidden texts (for assistive technology only) have a box of a pixel and a clip.
const hidden = (el) => {
  for (let e = el; e && e !== document.body; e = e.parentElement) {
    const s = style(e);
    if (s.clip && s.clip.startsWith('rect')) return true;
  }
  return false;
};
const skipped = (el) => !!el.closest('svg, input, textarea, select, option') || style(el).visibility !== 'visible' || hidden(el);

// Texts wider than their boxes: each text is measured against every box around it up to the
// nearest one that scrolls sideways or cuts its text with an ellipsis on purpose; the innermost
// box it runs out of is named (a name wider than its table cell, a value wider than its tile).
const range = document.createRange();
const reported = new Map();
for (const scope of scopes) for (let walker = document.createTreeWalker(scope, NodeFilter.SHOW_TEXT), node = walker.nextNode(); node; node = walker.nextNode()) {
  if (node.data.trim() === '') continue;
  const holder = node.parentElement;
  if (!holder || !drawn(holder) || skipped(holder)) continue;
  range.selectNodeContents(node);
  const text = range.getBoundingClientRect();
  if (text.width === 0) continue;
  // Where spaces are kept, the one that ends a wrapped line hangs past the box: that is no fault.
  const hs = style(holder);
  const slack = /pre-wrap|break-spaces/.test(hs.whiteSpace) ? parseFloat(hs.fontSize) * 0.4 : 1;
  for (let box = holder; box && box !== document.body; box = box.parentElement) {
    const s = style(box);
    if (s.display === 'inline' || s.display === 'contents') continue;
    if (s.textOverflow === 'ellipsis' || s.overflowX === 'auto' || s.overflowX === 'scroll') break;
    const r = box.getBoundingClientRect();
    const left = r.left + box.clientLeft;
    const right = left + box.clientWidth;
    if (box.clientWidth > 0 && (text.right > right + slack || text.left < left - 1)) {
      const key = name(box).split(' "')[0] + '|' + Math.round(box.clientWidth);
      const seen = reported.get(key);
      if (seen) seen.count += 1;
      else reported.set(key, { count: 1, line: 'text wider than its box: "' + node.data.trim().slice(0, 40) + '" (' + px(text.width) + ' px, from ' + px(text.left - left) + ' px) in ' + name(box) + ' (' + box.clientWidth + ' px)' });
      break;
    }
  }
}
for (const { count, line } of reported.values()) faults.push(line + (count > 1 ? ' and ' + (count - 1) + ' more like it' : ''));

// Boxes that run out of the window (the root clips them, so the page itself never grows): the
// outermost of them is named, unless a box around it scrolls or clips sideways.
const clipped = (el) => {
  for (let e = el.parentElement; e && e.id !== 'root' && e !== document.body; e = e.parentElement)
    if (style(e).overflowX !== 'visible') return true;
  return false;
};
const outside = new Set();
for (const scope of scopes) for (const el of scope.querySelectorAll('*')) {
  if ((el.parentElement && outside.has(el.parentElement)) || el.closest('svg')) {
    if (el.parentElement && outside.has(el.parentElement)) outside.add(el);
    continue;
  }
  const s = style(el);
  if (s.display === 'inline' || s.display === 'contents' || s.position === 'fixed') continue;
  const r = el.getBoundingClientRect();
  if (r.width === 0 || (r.right <= innerWidth + 1 && r.left >= -1)) continue;
  if (!drawn(el) || skipped(el) || clipped(el)) continue;
  outside.add(el);
  faults.push('a box runs out of the ' + innerWidth + ' px window: ' + name(el) + ' from ' + px(r.left) + ' to ' + px(r.right) + ' px');
}

// The areas that scroll up and down never scroll sideways.
for (const area of document.querySelectorAll('.content, .lock-panel, .auth-screen, .dialog-body, .reader-scroll, [role=dialog], [role=alertdialog]')) {
  if (drawn(area) && area.scrollWidth > area.clientWidth + 1)
    faults.push('an area scrolls sideways: ' + name(area).split(' "')[0] + ' holds ' + area.scrollWidth + ' px in ' + area.clientWidth + ' px');
}

// Inside a box that scrolls sideways, no cell is cut at the box's visible right edge (a value cut
// mid-number reads as another value), unless the box shows that more lies to the side: a scrollbar
// that takes room of its own (not one drawn over the content only under the pointer) or a drawn cue
// of its own (an element marked data-scroll-cue at the box's right edge). Cells that stick in place
// (a label column) are not cut by scrolling.
const cued = (box, right) => {
  const s = style(box);
  const bar = box.offsetHeight - box.clientHeight - parseFloat(s.borderTopWidth) - parseFloat(s.borderBottomWidth);
  if (bar > 0.5) return true;
  const r = box.getBoundingClientRect();
  for (const cue of (box.parentElement || box).querySelectorAll('[data-scroll-cue]')) {
    if (!drawn(cue) || style(cue).visibility !== 'visible' || parseFloat(style(cue).opacity) === 0) continue;
    const c = cue.getBoundingClientRect();
    if (c.width > 0 && c.height > 0 && c.left <= right + 1 && c.right >= right - 24 && c.bottom > r.top && c.top < r.bottom) return true;
  }
  return false;
};
for (const scope of scopes) for (const box of scope.querySelectorAll('*')) {
  const s = style(box);
  if ((s.overflowX !== 'auto' && s.overflowX !== 'scroll') || box.scrollWidth <= box.clientWidth + 1 || !drawn(box)) continue;
  const r = box.getBoundingClientRect();
  const right = r.left + box.clientLeft + box.clientWidth;
  const cut = [];
  for (const cell of box.querySelectorAll('td, th, [role=cell], [role=gridcell], [role=columnheader], [role=rowheader]')) {
    if (!drawn(cell) || skipped(cell) || style(cell).position === 'sticky' || (cell.innerText || '').trim() === '') continue;
    const c = cell.getBoundingClientRect();
    if (c.width === 0 || c.bottom <= r.top || c.top >= r.bottom) continue;
    if (c.left < right - 1 && c.right > right + 1) cut.push([cell, c]);
  }
  if (cut.length > 0 && !cued(box, right)) {
    const [cell, c] = cut[0];
    faults.push('a cell is cut at the right edge of a box that scrolls sideways and shows no cue: ' + name(cell) + ' (' + px(c.width) + ' px, ' + px(right - c.left) + ' px of it shown) in ' + name(box).split(' "')[0] + (cut.length > 1 ? ' and ' + (cut.length - 1) + ' more cells' : ''));
  }
}

// A view opened for a patient shows that patient's content in the viewport: the element given is
// in view, inside every area around it that scrolls, by a fair part of its height.
if (patient) {
  const el = [...document.querySelectorAll(patient.css)].find((e) => drawn(e) && e.textContent.includes(patient.name));
  if (!el) faults.push('the view opened for ' + patient.name + ' has no ' + patient.css + ' of that patient');
  else {
    const r = el.getBoundingClientRect();
    let top = 0, bottom = innerHeight;
    for (let e = el.parentElement; e && e !== document.body; e = e.parentElement) {
      const oy = style(e).overflowY;
      if (oy === 'visible') continue;
      const b = e.getBoundingClientRect();
      top = Math.max(top, b.top + e.clientTop);
      bottom = Math.min(bottom, b.top + e.clientTop + e.clientHeight);
    }
    const shown = Math.min(r.bottom, bottom) - Math.max(r.top, top);
    if (shown < Math.min(r.height, 40))
      faults.push('the view opened for ' + patient.name + ' shows its ' + patient.css + ' outside the viewport: ' + px(r.top - top) + ' px below the top of the visible area (' + px(bottom - top) + ' px high)');
  }
}

// Boxes of one row or grid that overlap each other.
const items = (box) => {
  const out = [];
  for (const child of box.children) {
    const s = style(child);
    if (s.display === 'contents') out.push(...items(child));
    else if (s.position !== 'absolute' && s.position !== 'fixed' && drawn(child) && !skipped(child)) out.push(child);
  }
  return out;
};
for (const scope of scopes) for (const box of scope.querySelectorAll('*')) {
  const d = style(box).display;
  if (!/(^|-)(flex|grid)$/.test(d) || !drawn(box) || box.closest('svg')) continue;
  const kids = items(box).map((el) => [el, el.getBoundingClientRect()]).filter(([, r]) => r.width > 0 && r.height > 0);
  for (let i = 0; i < kids.length; i++) {
    for (let j = i + 1; j < kids.length; j++) {
      const [a, ra] = kids[i];
      const [b, rb] = kids[j];
      const w = Math.min(ra.right, rb.right) - Math.max(ra.left, rb.left);
      const h = Math.min(ra.bottom, rb.bottom) - Math.max(ra.top, rb.top);
      if (w > 1 && h > 1)
        faults.push('boxes overlap by ' + px(w) + '×' + px(h) + ' px in ' + name(box).split(' "')[0] + ': ' + name(a) + ' (' + px(ra.width) + '×' + px(ra.height) + ') and ' + name(b) + ' (' + px(rb.width) + '×' + px(rb.height) + ')');
    }
  }
}
return faults;
`;

async function frames(app) {
  await app.session.scriptAsync(
    'const done = arguments[0]; requestAnimationFrame(() => requestAnimationFrame(() => done(true)));',
  );
}

// Finds the settings context (its settings and save) from the page's root element.
const SETTINGS_CONTEXT = `const host = document.getElementById('root');
  const start = host && host.firstElementChild;
  const key = start && Object.keys(start).find((k) => k.startsWith('__reactFiber$'));
  let fiber = key ? start[key] : null;
  while (fiber && !(fiber.memoizedProps && fiber.memoizedProps.settings && typeof fiber.memoizedProps.save === 'function')) fiber = fiber.return;
  return fiber ? fiber.memoizedProps : null;`;

/**
 * Switches the interface language through the settings context the page's own controls use, so
 * the screen stays as it is (no reload). Answers once the page is drawn in that language.
 */
export async function useLanguage(app, language) {
  const result = await app.session.scriptAsync(
    `const [language, done] = arguments;
     const context = (() => { ${SETTINGS_CONTEXT} })();
     if (!context) { done('no settings context on this screen'); return; }
     const { settings, save } = context;
     if (settings.language === language) { done('ok'); return; }
     // Answers once the page is drawn in the language (the root's lang follows the redraw).
     const drawn = (tries) => document.documentElement.lang === language ? done('ok')
       : tries > 100 ? done('the page stayed in ' + document.documentElement.lang) : setTimeout(() => drawn(tries + 1), 20);
     save({ ...settings, language }).then(() => drawn(0), (e) => done('save_settings failed: ' + JSON.stringify(e)));`,
    language,
  );
  if (result !== 'ok') throw new Error(`layout: cannot switch to ${language}: ${result}`);
}

/** Pictures of the screen as it is, in Ukrainian, at both sizes (then English again). */
export async function ukShots(app, out, name) {
  await useLanguage(app, 'uk');
  for (const [width, height] of [
    [1024, 680],
    [1360, 860],
  ]) {
    await app.resize(width, height);
    await settled(app);
    await app.screenshot(out, `${name}-${width}x${height}-uk`);
  }
  await useLanguage(app, 'en');
}

/**
 * Checks the screen the flow is on at both sizes, in both languages and themes; fails naming the
 * screen, the element and the sizes. `shot` names the screenshots taken at both sizes in Ukrainian,
 * of the part of the screen around `view` (a selector) when one is given. `patient` ({ css, name })
 * names the view's own content for a view opened for a patient: the element of `css` holding the
 * name must be in the viewport. At the smallest size the accessibility engine checks the screen in
 * both languages (all its rules in one theme, contrast in the other).
 */
export async function checkLayout(app, screen, { out, shot, view, patient } = {}) {
  const started = Date.now();
  // Right after a choice in a drop-down list the driver may fail to read a script's answer once.
  for (let tries = 0; ; tries++) {
    try {
      await app.eval('true');
      break;
    } catch (failure) {
      if (tries >= 5 || !/parse script result/.test(failure.message)) throw failure;
      await sleep(200);
    }
  }
  const before = await app.eval(
    '({ width: window.innerWidth, height: window.innerHeight, theme: document.documentElement.getAttribute("data-theme") })',
  );
  const context = await app.session.script(
    `const c = (() => { ${SETTINGS_CONTEXT} })(); return c ? c.settings.language : null;`,
  );
  const language = context;
  // Languages in the order that needs the fewest switches: the current one first, then the other,
  // which stays for the next size.
  let order = language ? [language, ...LANGUAGES.filter((l) => l !== language)] : [null];
  await app.watchWindowScroll();
  const faults = [];
  // Themes in the order that changes them least often: light, dark | dark, light | light, dark …
  let themes = THEMES;
  for (const [width, height] of LAYOUT_SIZES) {
    await app.resize(width, height);
    // After a resize or a change of language the page answers in steps: the resize event and the
    // size observers fire at the next frame, and what they set (a scroll cue, a collapsed bar) is
    // drawn by React in a task after that. A measurement taken at once can meet the page half-way
    // on a loaded machine.
    await settled(app, 50);
    for (const lang of order) {
      if (lang) {
        await useLanguage(app, lang);
        await settled(app, 50);
      }
      for (const theme of themes) {
        // Measuring lays the page out afresh; only a picture waits for it to be painted.
        await app.eval("document.documentElement.setAttribute('data-theme', arguments[0]) || true", theme);
        const found = await app.session.script(MEASURE, patient ?? null);
        for (const fault of found) faults.push(`${width}×${height}, ${lang ?? 'no language'}, ${theme}: ${fault}`);
        if (width === LAYOUT_SIZES[0][0]) {
          const rules = theme === themes[0] ? undefined : ['color-contrast'];
          for (const fault of await accessibilityFaults(app, rules))
            faults.push(`${width}×${height}, ${lang ?? 'no language'}, ${theme}: accessibility: ${fault}`);
        }
        if (shot && out && lang === 'uk' && theme === 'light') {
          // A resize moves what the flow had scrolled to: `view` brings it back for the picture.
          if (view)
            await app.eval(
              "(document.querySelector(arguments[0]) || document.body).scrollIntoView({ block: 'center' }) || true",
              view,
            );
          await frames(app);
          await sleep(150);
          await app.screenshot(out, `${shot}-${width}x${height}-uk`);
        }
      }
      themes = [...themes].reverse();
    }
    order = [...order].reverse();
  }
  if (language) await useLanguage(app, language);
  await app.eval(
    "(arguments[0] === null ? document.documentElement.removeAttribute('data-theme') : document.documentElement.setAttribute('data-theme', arguments[0])) || true",
    before.theme,
  );
  const [lastWidth, lastHeight] = LAYOUT_SIZES[LAYOUT_SIZES.length - 1];
  if (before.width !== lastWidth || before.height !== lastHeight) await app.resize(before.width, before.height);
  if (process.env.HV_E2E_LAYOUT === 'report' && faults.length === 0)
    console.log(`  layout of ${screen}: ok (${Date.now() - started} ms)`);
  if (faults.length > 0) {
    const unique = [...new Set(faults)];
    // HV_E2E_LAYOUT=report lists the faults and goes on (when fixing many at once).
    if (process.env.HV_E2E_LAYOUT === 'report') {
      console.log(`  LAYOUT ${screen} (${Date.now() - started} ms):\n      ${unique.join('\n      ')}`);
      return;
    }
    throw new Error(
      `layout of ${screen}:\n    ${unique.slice(0, 40).join('\n    ')}${unique.length > 40 ? `\n    … and ${unique.length - 40} more` : ''}`,
    );
  }
}
