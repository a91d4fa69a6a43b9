// Texts that are no entry of the table are translated piece by piece, and a key matches inside
// words too ("Po" in "Polling"). Every text of every state of the walk, drop-down choices and
// picker tiles included, is read in Polish and in each language; a Polish text in which a key
// stands inside a word must never be shown in that piecewise form.
import { tour } from './tour.mjs';

const LETTER = /\p{L}/u;

export function register(helpers) {
  const { test, check, visible_texts, TABLE, COLUMN } = helpers;
  const rows = new Map(TABLE.map((row) => [row[0], row]));
  // The page's own pattern: longest key first, table order among equals, no word boundaries.
  const pattern = new RegExp(
    TABLE.map((row, index) => ({ key: row[0], index }))
      .sort((a, b) => b.key.length - a.key.length || a.index - b.index)
      .map(({ key }) => key.replace(/[.*+?^${}()|[\]\\]/g, '\\$&'))
      .join('|'),
    'g',
  );

  /** The keys that the piecewise path would replace inside a word of the text. */
  const keys_inside_words = (text) =>
    [...text.matchAll(pattern)]
      .filter(({ 0: key, index }) => {
        const end = index + key.length;
        return (LETTER.test(key[0]) && LETTER.test(text[index - 1] ?? '')) || (LETTER.test(key.at(-1)) && LETTER.test(text[end] ?? ''));
      })
      .map(({ 0: key }) => key);

  const collect = async (language) => {
    const texts = new Set();
    const page = await tour(helpers, { language, every: true }, async (page) => {
      for (const text of await visible_texts(page)) texts.add(text);
    });
    await page.close();
    return texts;
  };
  // Pages of one browser share their storage, so the walks run one after the other.
  let polish = null;

  for (const language of ['en', 'de', 'fr', 'it']) {
    test(`Translations in "${language}": no text of any view shows a key replaced inside a word`, async () => {
      polish ??= await collect('pl');
      const [sources, shown] = [polish, await collect(language)];
      // The walk must have reached the texts that once came out split.
      check(sources.has('Polling'), 'the walk opened the file detection choices');
      const faults = [];
      for (const text of sources) {
        if (rows.has(text)) continue;
        const inside = keys_inside_words(text);
        if (inside.length === 0) continue;
        const piecewise = text.replace(pattern, (key) => rows.get(key)[COLUMN[language]]);
        if (shown.has(piecewise)) faults.push(`"${text}" reads "${piecewise}" (${inside.map((k) => `"${k}"`).join(', ')} inside a word)`);
      }
      check(faults.length === 0, `${faults.length} split words:\n${faults.join('\n')}`);
    });
  }
}
