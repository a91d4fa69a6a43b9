// axe-core's WCAG 2.1 A and AA rules over every state of the walk (e2e/tour.mjs), in two languages
// and both appearances, each appearance once with each accent. Text whose background axe cannot
// determine (a gradient, a picture beside it, a fixed bar over the content) is measured here
// against the colours behind it, so that no text escapes the contrast rule.
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';
import { tour } from './tour.mjs';

const AXE = readFileSync(createRequire(import.meta.url).resolve('axe-core/axe.min.js'), 'utf8');
const TAGS = ['wcag2a', 'wcag2aa', 'wcag21a', 'wcag21aa'];

/** What the page's own design fixes although a rule objects, each with the reason it stands. */
const DESIGNED = [
  {
    rule: 'nested-interactive',
    selector: '.dropzone',
    reason: 'the drop zone is a button (role button, a tab stop) that holds its own "browse files" button',
  },
  {
    rule: 'label-content-name-mismatch',
    selector: '.setting-select > button[aria-haspopup=listbox]',
    reason: 'a drop-down trigger is named by its label (aria-label = label) while it shows the chosen value',
  },
];

/** The violations in the page as it stands, one line per rule and element. */
async function violations(page) {
  if (!(await page.evaluate(() => 'axe' in window))) await page.evaluate(AXE);
  return page.evaluate(
    async ([tags, designed]) => {
      const result = await window.axe.run(document, { runOnly: { type: 'tag', values: tags }, resultTypes: ['violations', 'incomplete'] });
      const element = (node) => document.querySelector(node.target[0]);
      const faults = [];
      for (const violation of result.violations) {
        for (const node of violation.nodes) {
          const allowed = designed.find((d) => d.rule === violation.id && element(node)?.matches(d.selector));
          if (allowed) continue;
          const detail = (node.any[0] ?? node.all[0] ?? node.none[0])?.message ?? violation.help;
          faults.push(`${violation.id} at ${node.target.join(' ')}: ${detail}`);
        }
      }
      // Undetermined contrast: the text's colour over each colour that can stand behind it.
      const parse = (text) => {
        const [r, g, b, a = 1] = text.match(/[\d.]+/g).map(Number);
        return { r, g, b, a };
      };
      const over = (top, base) => {
        const mix = (key) => top[key] * top.a + base[key] * (1 - top.a);
        return { r: mix('r'), g: mix('g'), b: mix('b'), a: 1 };
      };
      const luminance = ({ r, g, b }) => {
        const channel = (c) => ((c /= 255) <= 0.04045 ? c / 12.92 : ((c + 0.055) / 1.055) ** 2.4);
        return 0.2126 * channel(r) + 0.7152 * channel(g) + 0.0722 * channel(b);
      };
      const ratio = (a, b) => {
        const [hi, lo] = [luminance(a), luminance(b)].sort((x, y) => y - x);
        return (hi + 0.05) / (lo + 0.05);
      };
      const backgrounds = (start) => {
        const layers = [];
        for (let at = start; at; at = at.parentElement) {
          const style = getComputedStyle(at);
          if (style.backgroundImage.includes('gradient')) {
            const stops = style.backgroundImage.match(/rgba?\([^)]*\)/g).map(parse);
            return stops.map((stop) => layers.reduceRight((base, layer) => over(layer, base), over(stop, { r: 255, g: 255, b: 255 })));
          }
          const color = parse(style.backgroundColor);
          if (color.a > 0) layers.push(color);
          if (color.a === 1) break;
        }
        return [layers.reduceRight((base, layer) => over(layer, base), { r: 255, g: 255, b: 255, a: 1 })];
      };
      const measurable = new Set([
        'bgGradient',
        'bgImage',
        'bgOverlap',
        'imgNode',
        'fgAlpha',
        'outsideViewport',
        'pseudoContent',
        'elmPartiallyObscured',
        'elmPartiallyObscuring',
      ]);
      for (const rule of result.incomplete.filter((r) => r.id === 'color-contrast')) {
        for (const node of rule.nodes) {
          const data = node.any[0]?.data ?? {};
          const text = element(node);
          if (!text || !measurable.has(data.messageKey)) continue;
          const style = getComputedStyle(text);
          const size = parseFloat(style.fontSize);
          const large = size >= 24 || (size >= 18.66 && Number(style.fontWeight) >= 700);
          const needed = large ? 3 : 4.5;
          for (const bg of backgrounds(text)) {
            const value = ratio(over(parse(style.color), bg), bg);
            if (value < needed) {
              const hex = (c) => '#' + [c.r, c.g, c.b].map((v) => Math.round(v).toString(16).padStart(2, '0')).join('');
              faults.push(`color-contrast at ${node.target.join(' ')}: ${value.toFixed(2)} of ${style.color} on ${hex(bg)}`);
            }
          }
        }
      }
      return faults;
    },
    [TAGS, DESIGNED],
  );
}

export function register(helpers) {
  const { test } = helpers;
  for (const [language, appearance, accent] of [
    ['en', 'light', 'green'],
    ['en', 'dark', 'mono'],
    ['de', 'light', 'mono'],
    ['de', 'dark', 'green'],
  ]) {
    test(`Accessibility in "${language}", ${appearance} with the ${accent} accent: no WCAG 2.1 A/AA violation in any state`, async () => {
      // A fault seen in several states is named once, with the first.
      const faults = new Map();
      let states = 0;
      const page = await tour(helpers, { language, appearance, accent }, async (page, where) => {
        states++;
        for (const fault of await violations(page)) if (!faults.has(fault)) faults.set(fault, where);
      });
      const errors = page.errors;
      await page.close();
      const lines = [...faults].map(([fault, where]) => `${where}: ${fault}`);
      if (lines.length > 0) throw new Error(`${lines.length} violations in ${states} states:\n${lines.join('\n')}`);
      if (errors.length > 0) throw new Error(`page errors: ${errors.join('; ')}`);
    });
  }
}
