// Draws the two pictures of the page (the logo and the live-preview sample) in headless Chromium
// and writes them to src/assets/. Run by hand when the pictures change: node scripts/make-pictures.mjs
import { writeFileSync } from 'node:fs';
import { crc32, deflateSync } from 'node:zlib';
import { launch_chromium } from '../e2e/browser.mjs';

const browser = await launch_chromium();
const page = await browser.context.newPage();

const logo = await page.evaluate(() => {
  const c = document.createElement('canvas');
  c.width = 2172;
  c.height = 724;
  const g = c.getContext('2d');
  const green = '#009862';
  // Symbol: a rounded frame holding a mountain and a sun, small squares trailing down-left.
  // It stays inside the left 22 % of the picture, which views show on their own.
  const x = 140,
    y = 152,
    s = 360,
    r = 86;
  g.fillStyle = green;
  g.beginPath();
  g.roundRect(x, y, s, s, r);
  g.fill();
  g.fillStyle = '#ffffff';
  g.beginPath();
  g.roundRect(x + 48, y + 48, s - 96, s - 96, 40);
  g.fill();
  g.fillStyle = green;
  g.beginPath();
  g.moveTo(x + 64, y + s - 74);
  g.lineTo(x + 161, y + 167);
  g.lineTo(x + 221, y + 241);
  g.lineTo(x + 254, y + 208);
  g.lineTo(x + s - 64, y + s - 74);
  g.closePath();
  g.fill();
  g.beginPath();
  g.arc(x + 241, y + 127, 32, 0, Math.PI * 2);
  g.fill();
  for (const [dx, dy, size] of [
    [-34, 318, 38],
    [-70, 368, 26],
    [-16, 384, 20],
    [-80, 412, 16],
    [-46, 428, 12],
  ]) {
    g.fillRect(x + dx, y + dy, size, size);
  }
  // Wordmark: first half near-black, second half green.
  g.font = 'bold 300px sans-serif';
  g.textBaseline = 'middle';
  g.fillStyle = '#17191b';
  g.fillText('Vel', 600, 352);
  const w = g.measureText('Vel').width;
  g.fillStyle = green;
  g.fillText('mora', 600 + w, 352);
  return c.toDataURL('image/png');
});

const sample = await page.evaluate(() => {
  const W = 1536,
    H = 1024;
  const c = document.createElement('canvas');
  c.width = W;
  c.height = H;
  const g = c.getContext('2d');
  let seed = 7;
  const rand = () => (seed = (seed * 16807) % 2147483647) / 2147483647;
  const sky = g.createLinearGradient(0, 0, 0, H * 0.55);
  sky.addColorStop(0, '#6fa8dc');
  sky.addColorStop(1, '#e9f1f7');
  g.fillStyle = sky;
  g.fillRect(0, 0, W, H);
  const sun = g.createRadialGradient(1290, 170, 10, 1290, 170, 220);
  sun.addColorStop(0, 'rgba(255,250,220,1)');
  sun.addColorStop(0.25, 'rgba(255,236,170,0.9)');
  sun.addColorStop(1, 'rgba(255,236,170,0)');
  g.fillStyle = sun;
  g.fillRect(1000, 0, 536, 450);
  const ridge = (base, height, color, snow) => {
    g.beginPath();
    g.moveTo(0, H);
    let yv = base;
    const peaks = [];
    for (let xv = 0; xv <= W; xv += 8) {
      yv += (rand() - 0.5) * height * 0.12;
      const wave = Math.sin(xv / 170) * height * 0.35 + Math.sin(xv / 53) * height * 0.08;
      const yy = base - height * 0.5 - wave + (yv - base);
      peaks.push([xv, yy]);
      g.lineTo(xv, yy);
    }
    g.lineTo(W, H);
    g.closePath();
    g.fillStyle = color;
    g.fill();
    if (snow) {
      g.fillStyle = 'rgba(250,252,255,0.92)';
      for (const [xv, yy] of peaks) if (yy < base - height * 0.62) g.fillRect(xv, yy, 8, (base - height * 0.62 - yy) * 0.6 + 4);
    }
  };
  ridge(470, 300, '#7d8fa6', true);
  ridge(560, 200, '#4d6a5a', false);
  // Forest line.
  for (let i = 0; i < 900; i++) {
    const tx = rand() * W,
      ty = 560 + rand() * 60,
      th = 40 + rand() * 70;
    g.fillStyle = `hsl(${140 + rand() * 20}, 35%, ${14 + rand() * 12}%)`;
    g.beginPath();
    g.moveTo(tx, ty - th);
    g.lineTo(tx - th * 0.22, ty);
    g.lineTo(tx + th * 0.22, ty);
    g.closePath();
    g.fill();
  }
  // Lake with the mirrored sky.
  const lake = g.createLinearGradient(0, 610, 0, H);
  lake.addColorStop(0, '#5b8fb3');
  lake.addColorStop(1, '#1f4058');
  g.fillStyle = lake;
  g.fillRect(0, 610, W, H - 610);
  for (let i = 0; i < 2500; i++) {
    g.fillStyle = `rgba(255,255,255,${rand() * 0.12})`;
    g.fillRect(rand() * W, 610 + rand() * (H - 610), 20 + rand() * 60, 2);
  }
  // The red canoe in the foreground.
  g.fillStyle = '#c0392b';
  g.beginPath();
  g.moveTo(430, 860);
  g.quadraticCurveTo(700, 930, 980, 850);
  g.quadraticCurveTo(700, 880, 430, 860);
  g.fill();
  g.fillStyle = '#7b241c';
  g.fillRect(520, 858, 400, 6);
  // Grain, so that encoders have something to work on.
  const img = g.getImageData(0, 0, W, H);
  for (let i = 0; i < img.data.length; i += 4) {
    const n = (rand() - 0.5) * 10;
    img.data[i] += n;
    img.data[i + 1] += n;
    img.data[i + 2] += n;
    img.data[i + 3] = 255;
  }
  // Hand back the RGB bytes: the sample has no alpha channel.
  const rgb = new Uint8Array(W * H * 3);
  for (let i = 0, j = 0; i < img.data.length; i += 4, j += 3) {
    rgb[j] = img.data[i];
    rgb[j + 1] = img.data[i + 1];
    rgb[j + 2] = img.data[i + 2];
  }
  let text = '';
  for (let i = 0; i < rgb.length; i += 0x8000) text += String.fromCharCode(...rgb.subarray(i, i + 0x8000));
  return btoa(text);
});

await browser.close();

/** An 8-bit RGB PNG of the given rows (filter 0 on each). */
function rgb_png(width, height, rgb) {
  const chunk = (type, data) => {
    const head = Buffer.alloc(8);
    head.writeUInt32BE(data.length, 0);
    head.write(type, 4, 'ascii');
    const crc = Buffer.alloc(4);
    crc.writeUInt32BE(crc32(Buffer.concat([head.subarray(4), data])) >>> 0, 0);
    return Buffer.concat([head, data, crc]);
  };
  const ihdr = Buffer.alloc(13);
  ihdr.writeUInt32BE(width, 0);
  ihdr.writeUInt32BE(height, 4);
  ihdr.set([8, 2, 0, 0, 0], 8);
  const raw = Buffer.alloc((width * 3 + 1) * height);
  for (let y = 0; y < height; y++) rgb.copy(raw, y * (width * 3 + 1) + 1, y * width * 3, (y + 1) * width * 3);
  return Buffer.concat([
    Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]),
    chunk('IHDR', ihdr),
    chunk('IDAT', deflateSync(raw, { level: 9 })),
    chunk('IEND', Buffer.alloc(0)),
  ]);
}
const write = (name, url) => writeFileSync(new URL(`../src/assets/${name}`, import.meta.url), Buffer.from(url.split(',')[1], 'base64'));
write('vantaloop-logo.png', logo);
writeFileSync(new URL('../src/assets/preview-sample.png', import.meta.url), rgb_png(1536, 1024, Buffer.from(sample, 'base64')));
console.log('pictures written');
