// The accessibility check of a screen: the standard engine (axe-core, a development package of the
// interface) run in the page on the screen the flow has reached. The page's policy refuses eval, so
// the engine's source text goes to the page as the body of the driver's execute-script call, once
// per page load.

import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';

const require = createRequire(import.meta.url);
const SOURCE = readFileSync(require.resolve('axe-core/axe.min.js'), 'utf8');

// What fails: any violation of these impacts, and the landmark rules (every screen keeps its
// content in landmarks, so a screen that loses them is caught although the engine rates it moderate).
const FAILING_IMPACTS = ['serious', 'critical'];
const FAILING_RULES = ['region', 'landmark-one-main'];

/**
 * Violations that only the screens' own prescribed texts cause; the texts stay as they are. Each is
 * the rule, the elements it is accepted on (a selector), the language it is accepted in (null: both)
 * and why. Anything else the engine finds on those elements still fails.
 */
export const ACCEPTED = [
  [
    'label-content-name-mismatch',
    '.demo-account',
    null,
    'a demo account tile shows the name, the role and the user name; its name is "Sign in as {name}"',
  ],
  [
    'label-content-name-mismatch',
    '.patient-banner .crumbs .link-button',
    'uk',
    'the crumb reads "Пацієнти", its name is "До списку пацієнтів" (the word in another case)',
  ],
  [
    'label-content-name-mismatch',
    '.reader-tools [role=group] button',
    null,
    'the text size buttons read "А−" and "А+", their names are "Smaller text" and "Larger text"',
  ],
];

/** The entries of ACCEPTED the run has met (by index): one never met is no longer needed. */
export const acceptedSeen = new Set();

// Runs in the page once the engine is there: answers the failing violations, each a line of text.
const RUN = String.raw`
const [options, failingImpacts, failingRules, accepted, done] = arguments;
const lang = document.documentElement.lang;
const at = (target) => {
  try {
    return document.querySelector(Array.isArray(target) ? target[target.length - 1] : target);
  } catch {
    return null;
  }
};
// A theme or language switch starts colour transitions and a dialog fades in: the engine measures
// the colours they end on, not a frame half-way (a spinner's endless turn is left alone).
for (const animation of document.getAnimations()) {
  const timing = animation.effect && animation.effect.getComputedTiming();
  if (timing && Number.isFinite(timing.endTime)) animation.finish();
}
// With a dialog or drawer open, the engine checks it alone (what lies behind it, dimmed, is checked
// on its own screen), as the layout check does.
const dialogs = [...document.querySelectorAll('[role=dialog], [role=alertdialog]')];
window.axe.run(dialogs.length > 0 ? { include: dialogs } : document, options).then((results) => {
  const lines = [];
  const seen = [];
  for (const v of results.violations) {
    if (!failingImpacts.includes(v.impact) && !failingRules.includes(v.id)) continue;
    const nodes = v.nodes.filter((node) => {
      const el = at(node.target);
      const found = accepted.findIndex(([rule, css, only]) => rule === v.id && (only === null || only === lang) && el && el.matches(css));
      if (found >= 0) seen.push(found);
      return found < 0;
    });
    if (nodes.length === 0) continue;
    const shown = nodes.slice(0, 4).map((node) => node.target.join(' ') + ' ' + node.html.replace(/\s+/g, ' ').slice(0, 140));
    lines.push(v.id + ' (' + v.impact + ', ' + nodes.length + ' element' + (nodes.length > 1 ? 's' : '') + '): ' + v.help + '\n        ' + shown.join('\n        '));
  }
  done({ lines, seen });
}, (error) => done({ error: String(error && error.stack || error) }));
`;

/** Puts the engine into the page unless this page load has it already. */
async function load(app) {
  if (await app.eval("typeof window.axe === 'object' && typeof window.axe.run === 'function'")) return;
  await app.session.script(`${SOURCE}\nreturn typeof window.axe;`);
}

/**
 * Runs the engine over the screen as it is drawn now; answers its failing violations as lines.
 * `only` limits the run to the rules named (for instance the contrast rule after a theme switch).
 */
export async function accessibilityFaults(app, only) {
  await load(app);
  const options = { resultTypes: ['violations'] };
  if (only) options.runOnly = { type: 'rule', values: only };
  const answer = await app.session.scriptAsync(RUN, options, FAILING_IMPACTS, FAILING_RULES, ACCEPTED);
  if (answer.error) throw new Error(`the accessibility engine failed: ${answer.error}`);
  for (const i of answer.seen) acceptedSeen.add(i);
  return answer.lines;
}
