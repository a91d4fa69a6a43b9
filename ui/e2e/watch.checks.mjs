// The watch-folder editor inside the shell: add, edit, a refusal, status, history and the CLI file.
import { readFileSync } from 'node:fs';
import { open_view } from './launch.mjs';

export function register(helpers) {
  const { test, check, equal } = helpers;
  async function open_automation(bridge, storage = {}) {
    const page = await open_view(helpers, 'settings', '.settings-nav', { storage, bridge });
    await page.locator('.settings-nav button', { hasText: 'Automatyzacja' }).click();
    await page.waitForSelector('.watch-folders');
    return page;
  }

  const sent = (page) => page.evaluate(() => window.__bridge.calls.filter((c) => c.cmd === 'set_watch_folders').map((c) => c.args.folders));

  test('Watch folders: add, edit, refusal, status and history; every save sends the whole list', async () => {
    const page = await open_automation({
      'plugin:dialog|open': { sequence: [{ value: '/photos/in' }, { value: '/photos/out' }] },
      set_watch_folders: {
        sequence: [{ value: null }, { value: null }, { reject: 'Choose separate, non-nested input and output folders' }, { value: null }],
      },
      load_watch_history: { value: [{ id: 12, createdAt: '2026-03-09T10:00:00.000Z', status: 'error', error: 'Zadanie już działa' }] },
    });
    await page.getByRole('button', { name: 'Obserwuj folder' }).click();
    await page.waitForSelector('.watch-folder-config');
    const dialogs = await page.evaluate(() =>
      window.__bridge.calls.filter((c) => c.cmd === 'plugin:dialog|open').map((c) => c.args.options),
    );
    equal(
      dialogs,
      [
        { directory: true, multiple: false, title: 'Folder źródłowy' },
        { directory: true, multiple: false, title: 'Folder docelowy' },
      ],
      'dialogs',
    );
    const [added] = (await sent(page))[0];
    check(/^[0-9a-f-]{36}$/.test(added.id), `uuid ${added.id}`);
    equal(
      [
        added.folder,
        added.enabled,
        added.detection,
        added.pollingInterval,
        added.stabilityDelay,
        added.notifications,
        added.continueOnError,
        added.preset,
      ],
      ['/photos/in', true, 'events', 30, 3, 'errors', true, ''],
      'new entry',
    );
    equal(
      [added.pipeline.output, added.pipeline.workers, added.pipeline.overwrite, added.pipeline.deleteOriginal],
      ['/photos/out', 2, false, false],
      'pipeline',
    );
    equal(await page.locator('.watch-folder-config header small').first().innerText(), '/photos/out · WEBP', 'card line');
    equal(await page.getByRole('button', { name: 'Przypisany preset' }).innerText(), 'Bieżący pipeline', 'preset shown');
    // A polling interval out of range is not saved; an accepted one is.
    const interval = page.getByRole('textbox', { name: 'Odstęp sprawdzania (s)' });
    await interval.fill('400');
    equal(await interval.inputValue(), '30', 'stored value shown again');
    equal((await sent(page)).length, 1, 'nothing sent for 400');
    await interval.fill('60');
    await page.waitForFunction(() => window.__bridge.calls.filter((c) => c.cmd === 'set_watch_folders').length === 2);
    equal((await sent(page))[1][0].pollingInterval, 60, 'interval sent');
    await page.waitForFunction(() => document.querySelector('.watch-number input')?.value === '60');
    // A refusal keeps the list shown and puts the text in the error line.
    await page.getByRole('button', { name: 'Przypisany preset' }).click();
    await page.getByRole('option', { name: 'Social media' }).click();
    await page.waitForSelector('.watch-error');
    equal(await page.locator('.watch-error').innerText(), 'Choose separate, non-nested input and output folders', 'refusal');
    equal(await page.getByRole('button', { name: 'Przypisany preset' }).innerText(), 'Bieżący pipeline', 'list unchanged');
    const refused = (await sent(page))[2][0];
    equal(
      [refused.preset, refused.pipeline.format, refused.pipeline.workers, refused.pipeline.output],
      ['Social media', 'jpeg', 1, '/photos/out'],
      'preset pipeline',
    );
    await page.getByRole('switch', { name: 'Uwzględnij podfoldery' }).click();
    await page.waitForFunction(() => !document.querySelector('.watch-error'));
    equal((await sent(page))[3][0].includeSubfolders, true, 'switch sent');
    equal((await sent(page))[3][0].preset, '', 'refused edit not carried on');
    // Status events and the folder's history.
    await page.evaluate((id) => window.__bridge.emit('watch-status', { id, status: 'processing', count: 2 }), added.id);
    equal(await page.locator('.watch-folder-config [role=status]').innerText(), 'Przetwarzanie', 'processing');
    await page.evaluate((id) => window.__bridge.emit('watch-status', { id, status: 'error', error: 'Select a source folder' }), added.id);
    equal(await page.locator('.watch-folder-config [role=status]').innerText(), 'Select a source folder', 'error text');
    await page.getByRole('button', { name: 'Historia folderu' }).click();
    await page.waitForSelector('.watch-history li');
    // The time in the page's locale and zone, the status translated; the error text as it came.
    const when = await page.evaluate(() =>
      new Date('2026-03-09T10:00:00.000Z').toLocaleString('pl-PL', { dateStyle: 'medium', timeStyle: 'short' }),
    );
    check(!when.includes('T10:00'), `a local date, not the raw text: ${when}`);
    equal(await page.locator('.watch-history li').allInnerTexts(), [`#12 · ${when} · Błąd · Zadanie już działa`], 'history');
    equal(
      await page.evaluate(() => window.__bridge.calls.find((c) => c.cmd === 'load_watch_history').args),
      { id: added.id },
      'history id',
    );
    equal(page.errors, [], 'page errors');
    await page.close();
  });

  test('Watch folders: the master switch runs the command before saving; the CLI file holds the Studio pipeline', async () => {
    const page = await open_automation(
      { set_automation_running: { value: null } },
      {
        'velmora.exportDirectory': '/exports',
        'velmora.settings': JSON.stringify({ format: 'png', quality: 70, extra: { filename: '{name}_{date}' } }),
      },
    );
    await page.getByRole('switch', { name: 'Włącz obserwowanie folderów' }).click();
    await page.waitForFunction(() => window.__bridge.calls.some((c) => c.cmd === 'save_value' && c.args.key === 'preferences'));
    const order = await page.evaluate(() =>
      window.__bridge.calls
        .filter((c) => c.cmd === 'set_automation_running' || (c.cmd === 'save_value' && c.args.key === 'preferences'))
        .map((c) => c.cmd),
    );
    equal(order, ['set_automation_running', 'save_value'], 'command first');
    const [download] = await Promise.all([
      page.waitForEvent('download'),
      page.getByRole('button', { name: 'Eksportuj pipeline dla CLI' }).click(),
    ]);
    equal(download.suggestedFilename(), 'velmora-pipeline.json', 'file name');
    const text = readFileSync(await download.path(), 'utf8');
    const file = JSON.parse(text);
    equal(
      [
        file.format,
        file.quality,
        file.output,
        file.workers,
        file.overwrite,
        file.deleteOriginal,
        file.filename,
        file.maxWidth === file.width,
      ],
      ['png', 70, '/exports', 1, false, false, '{name}_{date}', true],
      'pipeline file',
    );
    equal(Object.keys(file).slice(-6), ['maxWidth', 'maxHeight', 'output', 'workers', 'overwrite', 'deleteOriginal'], 'key order');
    check(!('presetName' in file) && !text.endsWith('\n'), 'no preset name, no final line break');
    await page.close();
  });
}
