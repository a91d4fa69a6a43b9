// How the checks open the page: in a language, with stored entries, a scripted bridge and a window
// size; on one view; and with the images of the scripted import dialog in the queue.

/** A page in `language` ("pl" unless given); `storage` entries come after the language's. */
export async function open_in({ open_page }, { language = 'pl', storage = {}, bridge = null, size = null } = {}) {
  const page = await open_page({ storage: { 'velmora.language': JSON.stringify(language), ...storage }, bridge });
  if (size) await page.setViewportSize({ width: size[0], height: size[1] });
  return page;
}

/** The same, switched to `view` in the sidebar once `ready` shows. */
export async function open_view(helpers, view, ready, options) {
  const page = await open_in(helpers, options);
  await helpers.sidebar(page, view).click();
  await page.waitForSelector(ready);
  return page;
}

/** Presses the heading's add-images button, whose scripted dialog and import fill the queue. */
export async function import_queue(page) {
  await page.locator('.page-heading-actions .primary').click();
  await page.waitForSelector('.file-row');
}
