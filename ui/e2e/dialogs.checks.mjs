// The dialogs as a user meets them, in each language at 1000 × 700 and 1440 × 960: the details of
// a camera photo with its long EXIF list, an announcement with lists, headings and a quotation,
// and where the keyboard focus goes (the save-as-preset dialog, the conflict prompt, drop-downs).
import { import_queue, open_in } from './launch.mjs';
import { LANGUAGES, SIZES, clipped_texts } from './layout.checks.mjs';

const CONFLICT = 'Filename conflict: choose overwrite, skip or suffix before retrying';
const PHOTO = { path: '/photos/IMG_0412.JPG', name: 'IMG_0412.JPG', format: 'Jpeg', size: 7_340_032, width: 5472, height: 3648 };
const SECOND = { ...PHOTO, path: '/photos/IMG_0413.JPG', name: 'IMG_0413.JPG' };

// What a camera writes: long field names, values of several words.
const EXIF = [
  ['Make', 'Canon'],
  ['Model', 'Canon EOS 70D'],
  ['Software', 'Adobe Photoshop Lightroom Classic 9.2 (Windows)'],
  ['Lens Model', 'EF-S18-135mm f/3.5-5.6 IS STM'],
  ['Focal Plane X Resolution', '5798.6577181208'],
  ['Focal Plane Resolution Unit', 'inches'],
  ['Exposure Bias Value', '0 EV'],
  ['Subject Distance Range', 'Unknown'],
  ['Date Time Original', '2026:03:09 10:00:12'],
  ['Copyright', 'Copyright (c) 2026 A Photographer, all rights reserved'],
  ...Array.from({ length: 36 }, (_, i) => [`Custom Rendered Field ${i + 1}`, `Normal process value ${i + 1}`]),
];

const day = (offset) => new Date(Date.now() + offset * 86_400_000).toISOString();
const NOTICE = {
  id: 'steps',
  title: 'Three steps to smaller photos',
  body: 'How the new target size works',
  published_at: day(-0.1),
  expires_at: day(30),
  category: 'tip',
  blocks: [
    {
      type: 'markdown',
      text: '# Before you start\n\n1. Open the Studio\n2. Choose a target size\n3. Process\n\n## Afterwards\n\n- one\n- two\n\n> Quality stays where you set it',
    },
  ],
};

/** Words of the element's text that the layout broke across lines although each fits a line. */
function broken_words(page, selector) {
  return page.evaluate((s) => {
    const broken = [];
    for (const element of document.querySelectorAll(s)) {
      const node = element.firstChild;
      if (!node || node.nodeType !== Node.TEXT_NODE) continue;
      const width = element.getBoundingClientRect().width;
      const text = node.textContent;
      for (const match of text.matchAll(/\S+/g)) {
        const range = document.createRange();
        range.setStart(node, match.index);
        range.setEnd(node, match.index + match[0].length);
        const rects = [...range.getClientRects()].filter((r) => r.width > 0);
        const whole = rects.reduce((sum, r) => sum + r.width, 0);
        if (rects.length > 1 && whole <= width) broken.push(match[0]);
      }
    }
    return broken;
  }, selector);
}

/** A landscape PNG of the given size as a data URL, drawn by the browser. */
async function picture_url(helpers, width, height) {
  const scratch = await helpers.open_page();
  const file = await helpers.png_file(scratch, width, height);
  await scratch.close();
  return `data:image/png;base64,${file.buffer.toString('base64')}`;
}

export function register(helpers) {
  const { test, check, equal, sidebar } = helpers;
  let preview = null;

  async function studio(language, size, script = {}, images = [PHOTO]) {
    preview ??= await picture_url(helpers, 1400, 933);
    const page = await open_in(helpers, {
      language,
      size,
      bridge: {
        'plugin:dialog|open': { value: ['/photos'] },
        import_images: { value: { images, leftOut: [] } },
        inspect_image: { value: { preview, format: 'Jpeg', width: 5472, height: 3648, color: 'Rgb8', metadata: EXIF } },
        gateway_notifications: { value: { items: [NOTICE], next_cursor: '' } },
        ...script,
      },
    });
    await import_queue(page);
    return page;
  }

  const focused = (page) =>
    page.evaluate(() => {
      const e = document.activeElement;
      return e === document.body ? 'body' : `${e.tagName.toLowerCase()}.${e.className}`;
    });

  for (const size of SIZES) {
    for (const language of LANGUAGES) {
      const where = `at ${size.join(' × ')} in "${language}"`;

      test(`Details dialog ${where}: the picture in view beside a list that scrolls, EXIF wrapped at words`, async () => {
        const page = await studio(language, size);
        await page.locator('.file-row .thumbnail-button').click();
        await page.waitForSelector('.preview-dialog .preview-image img');
        await page.waitForSelector('.preview-exif dd');
        await page.evaluate(() => document.querySelector('.preview-image img').decode());
        const boxes = await page.evaluate(() => {
          const box = (s) => {
            const r = document.querySelector(s).getBoundingClientRect();
            return { left: r.left, top: r.top, right: r.right, bottom: r.bottom, height: r.height };
          };
          const details = document.querySelector('.preview-details');
          return {
            view: { left: 0, top: 0, right: innerWidth, bottom: innerHeight },
            dialog: box('.preview-dialog'),
            image: box('.preview-image img'),
            scrolls: details.scrollHeight > details.clientHeight + 10 && getComputedStyle(details).overflowY === 'auto',
          };
        });
        const within = (a, b) => a.left >= b.left - 1 && a.top >= b.top - 1 && a.right <= b.right + 1 && a.bottom <= b.bottom + 1;
        check(within(boxes.dialog, boxes.view), `dialog outside the window: ${JSON.stringify(boxes)}`);
        check(within(boxes.image, boxes.dialog) && boxes.image.height > 150, `picture not in view: ${JSON.stringify(boxes)}`);
        check(boxes.scrolls, 'the details list does not scroll by itself');
        // Scrolling the list leaves the picture where it is.
        await page.locator('.preview-details').evaluate((e) => e.scrollTo(0, e.scrollHeight));
        const after = await page.evaluate(() => document.querySelector('.preview-image img').getBoundingClientRect().top);
        equal(Math.round(after), Math.round(boxes.image.top), 'picture top after scrolling the list');
        equal(await broken_words(page, '.preview-exif dt, .preview-exif dd'), [], 'words broken inside');
        equal(await clipped_texts(page, helpers.TABLE.flat()), [], 'clipped texts');
        equal(page.errors, [], 'page errors');
        await page.close();
      });

      test(`Announcement ${where}: numbered list, headings and quotation keep their form`, async () => {
        const page = await open_in(helpers, {
          language,
          size,
          bridge: { gateway_notifications: { value: { items: [NOTICE], next_cursor: '' } } },
        });
        await page.locator('.notice-trigger').click();
        await page.waitForSelector('.notice-detail .notice-markdown ol');
        const form = await page.evaluate(() => {
          const style = (s) => getComputedStyle(document.querySelector(`.notice-detail ${s}`));
          const px = (value) => parseFloat(value);
          const ol = document.querySelector('.notice-detail ol');
          const li = ol.querySelector('li');
          const quote = style('blockquote');
          return {
            numbers: style('ol').listStyleType,
            bullets: style('ul').listStyleType,
            item: getComputedStyle(li).display,
            // The numbers sit in the list's indentation, inside the scrolling detail.
            indent: li.getBoundingClientRect().left - document.querySelector('.notice-detail').getBoundingClientRect().left,
            listIndent: px(style('ol').paddingLeft),
            text: px(style('.notice-summary').fontSize),
            title: px(style('article > h3').fontSize),
            heading: px(style('.notice-markdown h3').fontSize),
            subheading: px(style('.notice-markdown h4').fontSize),
            quote: px(quote.marginLeft) + px(quote.paddingLeft) + px(quote.borderLeftWidth),
          };
        });
        equal([form.numbers, form.bullets, form.item], ['decimal', 'disc', 'list-item'], 'list markers');
        check(form.listIndent >= 16 && form.indent >= 30, `list indentation: ${JSON.stringify(form)}`);
        check(
          form.title > form.heading && form.heading > form.subheading && form.subheading > form.text,
          `heading sizes: ${JSON.stringify(form)}`,
        );
        check(form.quote >= 10, `quotation indentation: ${JSON.stringify(form)}`);
        equal(await clipped_texts(page, helpers.TABLE.flat()), [], 'clipped texts');
        await page.close();
      });

      test(`Focus ${where}: save-as-preset field, the conflict prompt after the run, drop-downs by arrow keys`, async () => {
        const paths = [PHOTO.path, SECOND.path];
        const page = await studio(language, size, { process_images: { hold: true } }, [PHOTO, SECOND]);
        // Save as preset: typing goes into the name, Escape closes, the opener gets the focus back.
        const opener = page.locator('.operations .panel-heading .text-button');
        await opener.click();
        await page.waitForSelector('.preset-save-dialog');
        equal(await focused(page), 'input.', 'focus on opening');
        await page.keyboard.type('Blog');
        equal(await page.locator('.preset-form input').inputValue(), 'Blog', 'typed name');
        await page.keyboard.press('Escape');
        await page.waitForSelector('.preset-save-dialog', { state: 'detached' });
        check(await opener.evaluate((e) => e === document.activeElement), `focus after closing: ${await focused(page)}`);

        // A conflict during the run: its buttons wait disabled, then take the focus.
        await page.locator('.action-process').click();
        await page.waitForFunction(() => window.__bridge.waiting('process_images') === 1);
        await page.evaluate(
          ([p, error]) => {
            window.__bridge.emit('job-started', { pipeline: { format: 'webp' }, paths: p });
            window.__bridge.emit('image-result', { path: p[0], size: 0, error, outputs: [] });
          },
          [paths, CONFLICT],
        );
        await page.waitForSelector('.conflict-dialog button:disabled');
        await page.evaluate(() =>
          window.__bridge.settle('process_images', { reject: '1 image operations failed; details are in processing history' }),
        );
        await page.waitForFunction(() => !document.querySelector('.conflict-dialog button:disabled'));
        await page.waitForTimeout(50);
        check(
          await page.evaluate(() => document.querySelector('.conflict-dialog').contains(document.activeElement)),
          `focus with the prompt: ${await focused(page)}`,
        );
        await page.keyboard.press('Escape');
        await page.waitForSelector('.conflict-dialog', { state: 'detached' });

        // A drop-down: ArrowDown opens it on the chosen option and moves on; Escape closes it.
        await sidebar(page, 'settings').click();
        const trigger = page.locator('.language-settings .setting-select > button');
        await trigger.focus();
        await page.keyboard.press('ArrowDown');
        await page.waitForSelector('.language-settings [role=listbox]');
        // [the focused option's place, the chosen option's place]
        const current = () =>
          page.evaluate(() => {
            const options = [...document.querySelectorAll('.language-settings [role=option]')];
            return [options.indexOf(document.activeElement), options.findIndex((o) => o.getAttribute('aria-selected') === 'true')];
          });
        const [at, chosen] = await current();
        equal(at, chosen, 'focus on the chosen option');
        check(chosen > 0, 'a language is chosen');
        await page.keyboard.press('ArrowUp');
        equal((await current())[0], chosen - 1, 'ArrowUp');
        await page.keyboard.press('End');
        equal((await current())[0], 5, 'End');
        await page.keyboard.press('ArrowDown');
        equal((await current())[0], 5, 'ArrowDown at the end');
        await page.keyboard.press('Home');
        equal((await current())[0], 0, 'Home');
        await page.keyboard.press('Escape');
        equal(await page.locator('.language-settings [role=listbox]').count(), 0, 'closed by Escape');
        check(await trigger.evaluate((e) => e === document.activeElement), 'focus back on the trigger');
        equal(page.errors, [], 'page errors');
        await page.close();
      });
    }
  }
}
