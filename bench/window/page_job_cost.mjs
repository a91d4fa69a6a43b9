// Where the page's time goes while a job of a long queue runs, in headless Chromium against a
// scripted back end: for each queue length, the renderer's task, script, style and layout seconds
// (Chromium's Performance metrics) over 10 s of a running job with no event, then 10 s with the
// files' events at a phone job's pace (7 files a second, "processing" then "done" each).
//
//   node bench/window/page_job_cost.mjs [page build folder=ui/dist] [counts=300,2000,10000]
//
// Build the page first (cd ui && npx vite build --outDir /tmp/x).
import { fileURLToPath } from 'node:url';
import { launch_chromium } from '../../ui/e2e/browser.mjs';
import { install_bridge } from '../../ui/e2e/fake_bridge.mjs';
import { serve } from '../../ui/e2e/server.mjs';

const root = process.argv[2] ?? fileURLToPath(new URL('../../ui/dist', import.meta.url));
const counts = (process.argv[3] ?? '300,2000,10000').split(',').map(Number);
const PIXEL = 'data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==';
const KEYS = ['TaskDuration', 'ScriptDuration', 'RecalcStyleDuration', 'LayoutDuration'];

const server = await serve(root);
const browser = await launch_chromium();

// PROFILE=1: the functions with the most time of their own during the events, from the CPU profile.
const profile = process.env.PROFILE === '1';
async function print_profile(cdp) {
  const { profile: p } = await cdp.send('Profiler.stop');
  const self = new Map();
  const byId = new Map(p.nodes.map((n) => [n.id, n]));
  const dt = new Map();
  for (let i = 0; i < p.samples.length; i++) dt.set(p.samples[i], (dt.get(p.samples[i]) ?? 0) + (p.timeDeltas[i] ?? 0));
  for (const [id, us] of dt) {
    const f = byId.get(id).callFrame;
    const name = `${f.functionName || '(anonymous)'} ${f.url.split('/').pop()}:${f.lineNumber}`;
    self.set(name, (self.get(name) ?? 0) + us);
  }
  for (const [name, us] of [...self].sort((x, y) => y[1] - x[1]).slice(0, 15)) console.log(`    ${(us / 1000).toFixed(0).padStart(6)} ms  ${name}`);
}

async function measure(count) {
  const images = Array.from({ length: count }, (_, i) => {
    const name = `IMG_${String(i).padStart(5, '0')}.jpg`;
    return { path: `/photos/${name}`, name, format: 'Jpeg', size: 3_000_000 + i, width: 4000, height: 3000 };
  });
  const page = await browser.context.newPage();
  page.on('pageerror', (error) => console.error(`page error: ${error}`));
  await page.addInitScript(install_bridge, {
    'plugin:dialog|open': { value: ['/photos'] },
    import_images: { value: { images, leftOut: [] } },
    inspect_image: { value: { preview: PIXEL, format: 'Jpeg', width: 4000, height: 3000, color: 'Rgb8', metadata: [] }, delay: 5 },
    estimate_image: { value: 812_345, delay: 5 },
    process_images: { hold: true },
    load_history_dashboard: {
      value: { items: [], total: 0, presets: [], stats: { processed: 0, errors: 0, saved: 0, duration: 0, successRate: null } },
    },
  });
  const cdp = await browser.context.newCDPSession(page);
  await cdp.send('Performance.enable');
  const metrics = async () => {
    const all = Object.fromEntries((await cdp.send('Performance.getMetrics')).metrics.map((m) => [m.name, m.value]));
    return KEYS.map((k) => all[k]);
  };
  await page.goto(server.url);
  await page.waitForFunction(() => window.__bridge.calls.some((c) => c.cmd === 'save_value' && c.args.key === 'settings'));
  await page.locator('.page-heading-actions .primary').click();
  await page.waitForFunction((n) => document.querySelector('.queue-heading h2')?.textContent.replace(/\D/g, '') === String(n), count, {
    timeout: 120_000,
  });
  await page.waitForTimeout(4000); // thumbnails and estimates of the rows shown
  await page.locator('.action-process').click();
  await page.waitForFunction(() => window.__bridge.waiting('process_images') === 1);
  await page.evaluate((paths) => window.__bridge.emit('job-started', { pipeline: {}, paths }), images.map((i) => i.path));
  await page.waitForTimeout(1000);
  const a = await metrics();
  await page.waitForTimeout(10_000);
  const b = await metrics();
  if (profile) {
    await cdp.send('Profiler.enable');
    await cdp.send('Profiler.start');
  }
  await page.evaluate(
    (paths) =>
      new Promise((resolve) => {
        let i = 0;
        const timer = setInterval(() => {
          const path = paths[i++];
          window.__bridge.emit('image-result', { path, output: null, size: 0 });
          window.__bridge.emit('image-result', { path, output: `/out/${path}`, size: 700_000, outputs: [] });
        }, 1000 / 7);
        setTimeout(() => {
          clearInterval(timer);
          resolve();
        }, 10_000);
      }),
    images.map((i) => i.path),
  );
  const c = await metrics();
  if (profile) await print_profile(cdp);
  await page.close();
  const fmt = (x, y) => KEYS.map((k, n) => `${k.replace('Duration', '')} ${(y[n] - x[n]).toFixed(2)}`).join(', ');
  console.log(`queue ${count}: 10 s of a job, no event: ${fmt(a, b)} s`);
  console.log(`queue ${count}: 10 s of 7 files/s:       ${fmt(b, c)} s`);
}

for (const count of counts) await measure(count);
await browser.close();
await server.close?.();
