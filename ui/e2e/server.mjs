// A small static server for dist/ on 127.0.0.1: unknown paths answer with the page document, and
// HTML carries the same kind of content security policy the desktop window sends.
import { createServer } from 'node:http';
import { readFile } from 'node:fs/promises';
import { extname, join, normalize } from 'node:path';

const TYPES = {
  '.html': 'text/html',
  '.js': 'text/javascript',
  '.css': 'text/css',
  '.png': 'image/png',
};

export const CSP = [
  "default-src 'self'",
  "img-src 'self' blob: data: https://halvertin.pl/media/velmora/",
  "style-src 'self' 'unsafe-inline'",
  'connect-src ipc: http://ipc.localhost',
  "script-src 'self'",
].join('; ');

export function serve(root) {
  const server = createServer(async (request, response) => {
    const url = new URL(request.url ?? '/', 'http://127.0.0.1');
    let path = decodeURIComponent(url.pathname);
    if (path.endsWith('/')) path += 'index.html';
    const file = normalize(join(root, path));
    let body;
    let type;
    if (file.startsWith(root)) {
      try {
        body = await readFile(file);
        type = TYPES[extname(file)] ?? 'application/octet-stream';
      } catch {
        body = undefined;
      }
    }
    if (!body) {
      body = await readFile(join(root, 'index.html'));
      type = 'text/html';
    }
    const headers = { 'Content-Type': type, 'Cache-Control': 'no-store' };
    if (type === 'text/html') headers['Content-Security-Policy'] = CSP;
    response.writeHead(200, headers);
    response.end(body);
  });
  return new Promise((resolve) => {
    server.listen(0, '127.0.0.1', () => {
      const { port } = server.address();
      resolve({ url: `http://127.0.0.1:${port}`, close: () => new Promise((done) => server.close(done)) });
    });
  });
}
