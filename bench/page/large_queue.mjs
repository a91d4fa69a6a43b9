// The page with a large queue in headless Chromium, against a scripted back end: the time from the
// import's answer to the listed queue, React commits (drawings) while listing and during a job of
// that many results, frame times during the job and the JavaScript heap before, during and after.
//
//   node bench/page/large_queue.mjs [count=10000] [page build folder=ui/dist]
//
// Build the page first (cd ui && npx vite build --outDir /tmp/x). The job's results come in bursts
// of 50 every 20 ms, a "processing" and a "done" event per file, as the shell delivers them.
import { fileURLToPath } from 'node:url';
import { launch_chromium } from '../../ui/e2e/browser.mjs';
import { install_bridge } from '../../ui/e2e/fake_bridge.mjs';
import { serve } from '../../ui/e2e/server.mjs';

const count = Number(process.argv[2] ?? 10_000);
const root = process.argv[3] ?? fileURLToPath(new URL('../../ui/dist', import.meta.url));
const PIXEL = 'data:image/png;base64,iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==';
const images = Array.from({ length: count }, (_, i) => {
  const name = `IMG_${String(i).padStart(5, '0')}.jpg`;
  return {
    path: `/photos/${name}`,
    name,
    format: 'Jpeg',
    size: 3_000_000 + i,
    width: 4000,
    height: 3000,
  };
});

/** Counts React's commits through the developer-tools hook and records frame times and answers. */
function instrument() {
  window.__bench = { commits: 0, frames: [], answered: {} };
  window.__REACT_DEVTOOLS_GLOBAL_HOOK__ = {
    supportsFiber: true,
    renderers: new Map(),
    inject: () => 1,
    checkDCE: () => {},
    onScheduleFiberRoot: () => {},
    onCommitFiberRoot: () => window.__bench.commits++,
    onCommitFiberUnmount: () => {},
    onPostCommitFiberRoot: () => {},
  };
  let last = 0;
  const tick = (now) => {
    if (last !== 0 && window.__bench.recording) window.__bench.frames.push(now - last);
    last = now;
    requestAnimationFrame(tick);
  };
  requestAnimationFrame(tick);
  const wrap = () => {
    const bridge = window.velmoraBridge;
    const invoke = bridge.invoke.bind(bridge);
    bridge.invoke = (cmd, args) =>
      invoke(cmd, args).then((value) => {
        window.__bench.answered[cmd] = performance.now();
        return value;
      });
  };
  wrap();
}

const percentile = (values, p) => {
  if (values.length === 0) return 0;
  const sorted = [...values].sort((a, b) => a - b);
  return sorted[Math.min(sorted.length - 1, Math.floor((p / 100) * sorted.length))];
};
const mb = (bytes) => `${(bytes / 1_048_576).toFixed(1)} MB`;

const server = await serve(root);
const browser = await launch_chromium();
const page = await browser.context.newPage();
page.on('pageerror', (error) => console.error(`page error: ${error}`));
await page.addInitScript(install_bridge, {
  'plugin:dialog|open': { value: ['/photos'] },
  import_images: { value: { images, leftOut: [] } },
  inspect_image: {
    value: {
      preview: PIXEL,
      format: 'Jpeg',
      width: 4000,
      height: 3000,
      color: 'Rgb8',
      metadata: [],
    },
    delay: 20,
  },
  estimate_image: { value: 812_345, delay: 40 },
  process_images: { hold: true },
  load_history_dashboard: {
    value: {
      items: [],
      total: 0,
      presets: [],
      stats: {
        processed: 0,
        errors: 0,
        saved: 0,
        duration: 0,
        successRate: null,
      },
    },
  },
});
await page.addInitScript(instrument);
const cdp = await browser.context.newCDPSession(page);
await cdp.send('Performance.enable');
const heap = async () => {
  await cdp.send('HeapProfiler.collectGarbage');
  const { usedSize } = await cdp.send('Runtime.getHeapUsage');
  const metrics = Object.fromEntries((await cdp.send('Performance.getMetrics')).metrics.map((m) => [m.name, m.value]));
  return { heap: usedSize, nodes: metrics.Nodes };
};
const bench = () =>
  page.evaluate(() => ({
    ...window.__bench,
    frames: window.__bench.frames.length,
  }));
const calls = (cmd) => page.evaluate((c) => window.__bridge.calls.filter((call) => call.cmd === c).map((call) => call.args.path), cmd);

await page.goto(server.url);
await page.waitForFunction(() => window.__bridge.calls.some((c) => c.cmd === 'save_value' && c.args.key === 'settings'));
const idle = await heap();

const before = (await bench()).commits;
await page.locator('.page-heading-actions .primary').click();
await page.waitForFunction((n) => document.querySelector('.queue-heading h2')?.textContent.replace(/\D/g, '') === String(n), count, {
  timeout: 120_000,
});
const listed = await page.evaluate(
  () =>
    new Promise((resolve) =>
      requestAnimationFrame(() => requestAnimationFrame(() => resolve(performance.now() - window.__bench.answered.import_images))),
    ),
);
const listCommits = (await bench()).commits - before;
const rows = await page.locator('.file-row').count();
await page.waitForTimeout(3000);
const afterList = await heap();
const quiet = (await bench()).commits;
await page.waitForTimeout(2000);
const idleCommits = (await bench()).commits - quiet;
const inspected = await calls('inspect_image');
const estimated = await calls('estimate_image');

// The job: every file "processing", then "done", in bursts.
await page.locator('.action-process').click();
await page.waitForFunction(() => window.__bridge.waiting('process_images') === 1);
const jobStart = (await bench()).commits;
await page.evaluate(() => (window.__bench.recording = true));
const started = Date.now();
await page.evaluate(
  (paths) =>
    new Promise((resolve) => {
      const events = [];
      for (const path of paths) events.push({ path, output: null, size: 0 }, { path, output: `/out/${path}`, size: 700_000, outputs: [] });
      let at = 0;
      const burst = () => {
        for (const end = Math.min(events.length, at + 50); at < end; at++) window.__bridge.emit('image-result', events[at]);
        if (at < events.length) setTimeout(burst, 20);
        else resolve();
      };
      window.__bridge.emit('job-started', { pipeline: {}, paths });
      burst();
    }),
  images.map((image) => image.path),
);
const emitted = Date.now() - started;
const during = await heap();
await page.waitForTimeout(500);
const job = await page.evaluate(() => {
  window.__bench.recording = false;
  return window.__bench.frames.slice();
});
const jobCommits = (await bench()).commits - jobStart;
await page.evaluate(() => window.__bridge.settle('process_images', { value: null }));
await page.waitForSelector('.history-view');
await page.waitForTimeout(1000);
const after = await heap();
await page.locator('.sidebar-entry').nth(0).click();
await page.locator('.studio-files').evaluate((files) => (files.scrollTop = files.scrollHeight));
await page.waitForTimeout(1500);
const scrolled = await heap();
const done = await page.locator('.file-row .status.done, .queue-grid .file-row').count();

console.log(`queue of ${count}: build ${root}`);
console.log(`  listed ${listed.toFixed(0)} ms after the import's answer; ${listCommits} commits; ${rows} rows drawn`);
console.log(`  ${idleCommits} commits in 2 s with nothing to do`);
console.log(
  `  thumbnails asked ${inspected.length} (${new Set(inspected).size} files), estimates ${estimated.length} (${new Set(estimated).size} files) in 3 s`,
);
console.log(
  `  job: ${2 * count} events in ${emitted} ms, ${jobCommits} commits (${((jobCommits * 1000) / emitted).toFixed(1)}/s); frames ${job.length}, p50 ${percentile(job, 50).toFixed(1)} ms, p95 ${percentile(job, 95).toFixed(1)} ms, max ${Math.max(...job).toFixed(1)} ms`,
);
for (const [what, m] of [
  ['idle', idle],
  ['listed', afterList],
  ['during the job', during],
  ['after the job (history)', after],
  ['studio, scrolled to the end', scrolled],
]) {
  console.log(`  heap ${what}: ${mb(m.heap)}, ${m.nodes} DOM nodes`);
}
console.log(`  rows drawn at the end: ${done}`);
await browser.close();
server.close();
