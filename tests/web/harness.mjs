// What the page's test and benchmark share: the page served from 127.0.0.1,
// Debian's Chromium headless, and the simulated board as the browser's port.
import fs from 'node:fs';
import http from 'node:http';
import os from 'node:os';
import path from 'node:path';
import { chromium } from 'playwright-core';

// Serves `pageDir` and the extra `files` (path: text) on a free port; .url, .close().
export async function servePage(pageDir, files = {}) {
  const root = path.resolve(pageDir);
  const types = { '.html': 'text/html', '.js': 'text/javascript', '.wasm': 'application/wasm' };
  const server = http.createServer((req, res) => {
    const url = new URL(req.url, 'http://127.0.0.1');
    if (files[url.pathname] !== undefined) {
      res.writeHead(200, { 'content-type': 'text/plain' });
      res.end(files[url.pathname]);
      return;
    }
    const file = path.join(root, path.normalize(url.pathname === '/' ? '/index.html' : url.pathname));
    if (!file.startsWith(root + path.sep) || !fs.existsSync(file)) {
      res.writeHead(404);
      res.end();
      return;
    }
    res.writeHead(200, { 'content-type': types[path.extname(file)] || 'application/octet-stream' });
    fs.createReadStream(file).pipe(res);
  });
  await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
  server.url = `http://127.0.0.1:${server.address().port}`;
  return server;
}

// Debian's Chromium, headless, with a fresh profile that close() removes; no
// browser is downloaded.
export async function launchChromium(executablePath) {
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), 'quillan-chromium-'));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath,
    headless: true,
    acceptDownloads: true,
    args: ['--no-sandbox', '--disable-gpu', '--disable-quic', '--no-first-run', '--disable-background-networking',
      '--disable-component-update', '--disable-sync'],
  });
  const close = context.close.bind(context);
  context.close = async () => {
    await close();
    fs.rmSync(profile, { recursive: true, force: true });
  };
  return context;
}

// An init script: requestPort hands out the simulated board with `options`
// (as window.simPort) instead of asking the user.
export function simulatedPortScript(options) {
  if (!navigator.serial) return;
  navigator.serial.requestPort = async () => {
    const { SimulatedSerialPort } = await import('/sim-port.js');
    window.simPort = new SimulatedSerialPort(options);
    return window.simPort;
  };
}
