// The notification centre inside the shell: order, unread badge and marks, the marketing switch, and
// feed text that never becomes markup.
import { open_in } from './launch.mjs';

const day = (offset) => new Date(Date.now() + offset * 86_400_000).toISOString();

const ITEMS = [
  {
    id: 'news-today',
    title: 'Nowość',
    body: 'Treść <img src=x onerror="window.__hit=1">',
    published_at: day(-0.1),
    expires_at: day(30),
    category: 'news',
    blocks: [
      {
        type: 'markdown',
        text: '## Nagłówek\n\n**ważne** i `kod` oraz [Pomoc](https://halvertin.pl/apps/velmora/help/start) i [Obca](https://evil.example/x)\n\n<script>window.__hit=2</script>',
      },
      { type: 'cta', label: 'Dokumentacja', url: 'https://halvertin.pl/apps/velmora/docs/' },
      { type: 'image', src: 'http://halvertin.pl/media/velmora/x.png', alt: 'dropped' },
    ],
  },
  { id: 'security-old', title: 'Łatka', body: 'Stara, ale ważna', published_at: day(-300), expires_at: day(30), category: 'security' },
  { id: 'promo-1', title: 'Promocja A', body: 'a', published_at: day(-1), expires_at: day(30), category: 'promotion' },
  { id: 'promo-2', title: 'Promocja B', body: 'b', published_at: day(-2), expires_at: day(30), category: 'promotion' },
  { id: 'tip-1', title: 'Wskazówka', body: 't', published_at: day(-3), expires_at: day(30), category: 'tip' },
  { id: 'expired', title: 'Po terminie', body: 'x', published_at: day(-10), expires_at: day(-1), category: 'news' },
];

export function register(helpers) {
  const { test, check, equal } = helpers;
  test('Notifications: security first, unread badge, marks, filters and the marketing switch', async () => {
    const page = await open_in(helpers, {
      storage: { 'velmora.notifications.read.v1': JSON.stringify(['tip-1']) },
      bridge: { gateway_notifications: { value: { items: ITEMS, next_cursor: '' } } },
    });
    await page.waitForSelector('.notice-trigger .notice-dot');
    await page.getByRole('button', { name: 'Powiadomienia' }).click();
    await page.waitForSelector('.notice-dialog');
    const titles = () => page.locator('.notice-list button strong').allInnerTexts();
    equal(await titles(), ['Łatka', 'Nowość', 'Wskazówka'], 'order without promotions');
    // Opening marks the first listed one: two unread are left of three.
    await page.waitForFunction(() => document.querySelector('.notice-count')?.textContent === '1');
    equal(
      JSON.parse(await page.evaluate(() => localStorage.getItem('velmora.notifications.read.v1'))),
      ['tip-1', 'security-old'],
      'stored marks',
    );
    await page.getByRole('button', { name: 'Nowość' }).click();
    equal(await page.locator('.notice-count').count(), 0, 'all read');
    // Feed text is text: no element from it, links only to allowed pages.
    const detail = page.locator('.notice-detail');
    equal(await detail.locator('h4').innerText(), 'Nagłówek', 'heading level 4');
    equal(await detail.locator('.notice-markdown strong').innerText(), 'ważne', 'bold');
    equal(await detail.locator('.notice-markdown code').innerText(), 'kod', 'code');
    equal(
      await detail.locator('a').evaluateAll((links) => links.map((a) => [a.textContent.trim(), a.getAttribute('href'), a.rel])),
      [
        ['Pomoc', 'https://halvertin.pl/apps/velmora/help/start', 'noopener noreferrer'],
        ['Dokumentacja', 'https://halvertin.pl/apps/velmora/docs/', 'noopener noreferrer'],
      ],
      'links',
    );
    check((await detail.innerText()).includes('[Obca](https://evil.example/x)'), 'foreign link stays text');
    equal(await detail.locator('img, script').count(), 0, 'no elements from feed text');
    equal(await page.evaluate(() => window.__hit ?? null), null, 'no script ran');
    await detail.locator('a', { hasText: 'Pomoc' }).click();
    await page.waitForFunction(() => window.__bridge.calls.some((c) => c.cmd === 'plugin:opener|open_url'));
    equal(
      await page.evaluate(() => window.__bridge.calls.find((c) => c.cmd === 'plugin:opener|open_url').args),
      { url: 'https://halvertin.pl/apps/velmora/help/start' },
      'opened by the shell',
    );
    equal(await page.evaluate(() => location.pathname), '/', 'no navigation');
    // The marketing switch shows the promotions, both unread.
    await page.getByRole('switch', { name: 'Powiadomienia marketingowe' }).click();
    await page.waitForFunction(() => document.querySelector('.notice-count')?.textContent === '2');
    equal(await titles(), ['Łatka', 'Nowość', 'Promocja A', 'Promocja B', 'Wskazówka'], 'with promotions');
    equal(await page.evaluate(() => localStorage.getItem('velmora.notifications.marketing')), 'true', 'marketing copy');
    const save = await page.evaluate(
      () => window.__bridge.calls.filter((c) => c.cmd === 'save_value' && c.args.key === 'preferences').at(-1).args.value,
    );
    equal(save.announcements, true, 'preference saved');
    check((await page.locator('.notice-bottom').innerText()).includes('Powiadomienia marketingowe: Włączone'), 'switch label');
    // Under "unread" nothing is marked by showing it.
    await page.getByRole('button', { name: 'Nieprzeczytane' }).click();
    equal(await titles(), ['Promocja A', 'Promocja B'], 'unread filter');
    equal(await page.locator('.notice-count').innerText(), '2', 'nothing marked');
    await page.getByRole('button', { name: 'Oznacz jako przeczytane' }).click();
    equal(await titles(), ['Promocja B'], 'marked one leaves the list');
    await page.getByRole('button', { name: 'Ważne' }).click();
    equal(await titles(), ['Łatka'], 'important filter');
    await page.keyboard.press('Escape');
    equal(await page.locator('.notice-dialog').count(), 0, 'closed');
    check(await page.evaluate(() => document.activeElement?.classList.contains('notice-trigger')), 'focus back on the bell');
    equal(page.errors, [], 'page errors');
    await page.close();
  });

  test('Notifications: a failed fetch shows the fixed text and keeps the items; two quick presses send one request', async () => {
    const page = await open_in(helpers, {
      bridge: {
        gateway_notifications: {
          sequence: [{ value: { items: ITEMS.slice(1, 2), next_cursor: '' } }, { reject: 'Gateway unavailable', delay: 200 }],
        },
      },
    });
    await page.waitForSelector('.notice-trigger .notice-dot');
    await page.waitForFunction(() => window.__bridge.calls.filter((c) => c.cmd === 'gateway_notifications').length === 1);
    await page.evaluate(() => {
      const bell = document.querySelector('.notice-trigger');
      bell.click();
      bell.click();
    });
    await page.waitForSelector('.notice-error');
    equal(await page.locator('.notice-error').innerText(), 'Nie udało się pobrać powiadomień. Spróbuj ponownie.', 'error line');
    equal(await page.locator('.notice-list button strong').allInnerTexts(), ['Łatka'], 'earlier items stay');
    const count = await page.evaluate(() => window.__bridge.calls.filter((c) => c.cmd === 'gateway_notifications').length);
    equal(count, 2, 'the second press during the fetch sent nothing');
    await page.close();
  });
}
