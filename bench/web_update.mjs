// The 64 KiB update with verify in the page beside the native tool, both
// against the simulated board paced at 115200 baud, and the size of the
// page's WebAssembly. Prints one table; run with bench/web_update.sh.
// Usage: node web_update.mjs PAGE_DIR NATIVE_BUILD_DIR [RUNS]
import { spawn, spawnSync } from 'node:child_process';
import fs from 'node:fs';
import os from 'node:os';
import path from 'node:path';
import readline from 'node:readline';
import zlib from 'node:zlib';
import { launchChromium, servePage, simulatedPortScript } from '../tests/web/harness.mjs';

const [pageDir, nativeDir, runsText] = process.argv.slice(2);
const runs = Number(runsText) || 3;
const BAUD = 115200;
const SIZE = 65536;

const image = new Uint8Array(SIZE);
for (let i = 0; i < SIZE; ++i) image[i] = (i * 7 + (i >> 8)) % 255;  // no all-0xFF block
const work = fs.mkdtempSync(path.join(os.tmpdir(), 'quillan-web-bench-'));
const imageFile = path.join(work, 'fw.bin');
fs.writeFileSync(imageFile, image);

const median = (xs) => [...xs].sort((a, b) => a - b)[Math.floor(xs.length / 2)];

async function nativeRun() {
  const board = spawn(path.join(nativeDir, 'sim', 'quillan-board'), ['--baud', String(BAUD), '--state', 'boot'],
    { stdio: ['pipe', 'pipe', 'inherit'] });
  const pty = await new Promise((resolve) => readline.createInterface({ input: board.stdout }).once('line', resolve));
  const t0 = process.hrtime.bigint();
  const r = spawnSync(path.join(nativeDir, 'quillan'), ['-p', pty, '-b', String(BAUD), '-r', imageFile, '-v'], { encoding: 'utf8' });
  const seconds = Number(process.hrtime.bigint() - t0) / 1e9;
  board.stdin.end();
  await new Promise((resolve) => board.once('exit', resolve));
  if (!r.stdout.includes('new firmware updated OK')) throw new Error('the native update failed:\n' + r.stdout);
  return seconds;
}

async function pageRuns(context, url) {
  const out = [];
  for (let i = 0; i < runs; ++i) {
    const page = await context.newPage();
    await page.addInitScript(simulatedPortScript, { state: 'boot' });
    await page.goto(url);
    await page.setInputFiles('.qu-file', imageFile);
    await page.waitForFunction(() => document.querySelector('.qu-image').textContent.startsWith('fw.bin'));
    await page.click('.qu-connect');
    await page.waitForFunction(() => document.querySelector('.qu-port-name').textContent.startsWith('Connected'));
    const done = page.evaluate(() => new Promise((resolve) =>
      document.querySelector('quillan-update').addEventListener('quillan-done', (e) => resolve(e.detail.ok))));
    const t0 = process.hrtime.bigint();
    await page.click('.qu-update');
    if (!(await done)) throw new Error('the page\'s update failed: ' + await page.textContent('.qu-status'));
    out.push(Number(process.hrtime.bigint() - t0) / 1e9);
    await page.close();
  }
  return out;
}

const native = [];
for (let i = 0; i < runs; ++i) native.push(await nativeRun());
const server = await servePage(pageDir);
const context = await launchChromium(process.env.QUILLAN_CHROMIUM || '/usr/bin/chromium');
const page = await pageRuns(context, server.url + '/');
await context.close();
server.close();
fs.rmSync(work, { recursive: true });

const size = (name) => {
  const bytes = fs.readFileSync(path.join(pageDir, name));
  return `${name} ${bytes.length} bytes (${zlib.gzipSync(bytes, { level: 9 }).length} gzipped)`;
};
console.log(`64 KiB update with verify at ${BAUD} baud, simulated board, median of ${runs}:`);
console.log(`  native quillan  ${median(native).toFixed(2)} s  (${native.map((s) => s.toFixed(2)).join(', ')})`);
console.log(`  page (Chromium) ${median(page).toFixed(2)} s  (${page.map((s) => s.toFixed(2)).join(', ')})`);
for (const name of ['quillan-web.wasm', 'quillan-web.js', 'quillan-board.wasm', 'quillan-board.js']) console.log('  ' + size(name));
