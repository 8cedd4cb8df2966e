// The web page in Debian's headless Chromium against the simulated board
// handed out as the browser's serial port: update with verify, read-out,
// a stuck byte, a silent board, a noisy line and a port lost mid-update.
// Usage: node page_test.mjs PAGE_DIR ARTEFACT_DIR   (PAGE_DIR: build-wasm/web)
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import fs from 'node:fs';
import path from 'node:path';
import { launchChromium, servePage, simulatedPortScript } from './harness.mjs';

const [pageDir, artefactDir] = process.argv.slice(2).map((p) => path.resolve(p));
const APP_START = 0x08010200;
const CHROMIUM = process.env.QUILLAN_CHROMIUM || '/usr/bin/chromium';

// Intel HEX of `bytes` from APP_START on, 32 bytes a record.
function intelHex(bytes) {
  const lines = [];
  const record = (type, address, data) => {
    const body = [data.length, (address >> 8) & 0xff, address & 0xff, type, ...data];
    const sum = (0x100 - (body.reduce((a, b) => a + b, 0) & 0xff)) & 0xff;
    lines.push(':' + [...body, sum].map((b) => b.toString(16).padStart(2, '0').toUpperCase()).join(''));
  };
  let upper = -1;
  for (let i = 0; i < bytes.length; i += 32) {
    const address = APP_START + i;
    if (address >>> 16 !== upper) {
      upper = address >>> 16;
      record(4, 0, [upper >> 8, upper & 0xff]);
    }
    record(0, address & 0xffff, [...bytes.subarray(i, Math.min(i + 32, bytes.length))]);
  }
  record(1, 0, []);
  return lines.join('\n') + '\n';
}

// Bytes that differ from block to block and hold no all-0xFF block.
function firmware(size) {
  const out = new Uint8Array(size);
  let x = 0x2545f491;
  for (let i = 0; i < size; ++i) {
    x ^= x << 13; x ^= x >>> 17; x ^= x << 5;
    out[i] = (x >>> 0) % 255;  // never 0xFF
  }
  return out;
}

const image = firmware(8192);
const files = { '/fw.hex': intelHex(image), '/broken.hex': ':10000000FFFF\n' };
let server, baseUrl, context;

before(async () => {
  server = await servePage(pageDir, files);
  baseUrl = server.url;
  context = await launchChromium(CHROMIUM);
});

after(async () => {
  await context?.close();
  server?.close();
});

// A page whose requestPort hands out a simulated board with `options`.
async function openPage(options, attributes = 'image="/fw.hex"') {
  const page = await context.newPage();
  const errors = [];
  page.on('pageerror', (e) => errors.push(e.message));
  await page.addInitScript(simulatedPortScript, options);
  await page.route('**/test.html', (route) => route.fulfill({
    contentType: 'text/html',
    body: `<!doctype html><script type="module" src="/quillan-update.js"></script><quillan-update ${attributes}></quillan-update>`,
  }));
  await page.goto(baseUrl + '/test.html');
  await page.waitForFunction(() => document.querySelector('.qu-image')?.textContent.includes('fw.hex') ||
    document.querySelector('.qu-status')?.dataset.kind === 'error');
  assert.equal(await page.textContent('.qu-status'), 'Image fw.hex read.');
  page.errors = errors;
  return page;
}

async function connect(page) {
  await page.click('.qu-connect');
  await page.waitForFunction(() => document.querySelector('.qu-port-name').textContent.startsWith('Connected'));
}

// Presses a button and waits for the run it starts to end; the status line.
async function runButton(page, name, operation) {
  const done = page.evaluate((op) => new Promise((resolve) => document.querySelector('quillan-update')
    .addEventListener('quillan-done', (e) => { if (e.detail.operation === op) resolve(); })), operation);
  await page.click(`.qu-${name}`);
  await done;
  return page.textContent('.qu-status');
}

test('update from a HEX file with verify: the flash exact as the page reads it back, both versions, the bar full', async () => {
  const page = await openPage({ state: 'app' });
  assert.ok(await page.evaluate(() => 'serial' in navigator), 'Web Serial on 127.0.0.1');
  await connect(page);
  assert.equal(await page.isChecked('.qu-verify'), true, 'verify is on by default');
  const status = await runButton(page, 'update', 'update');
  assert.equal(status, 'Firmware updated and verified.');
  assert.equal(await page.textContent('.qu-before'), 'APP 1.0 (application)');
  assert.equal(await page.textContent('.qu-after'), 'APP 1.0 (application)');
  const bar = await page.evaluate(() => { const p = document.querySelector('.qu-progress'); return [p.value, p.max]; });
  assert.deepEqual(bar, [image.length, image.length]);
  fs.mkdirSync(artefactDir, { recursive: true });
  const shot = path.join(artefactDir, 'web-update.png');
  await page.screenshot({ path: shot, fullPage: true });
  assert.ok(fs.statSync(shot).size > 0);
  const shown = await page.evaluate(() => document.body.innerText);
  for (const text of ['Firmware updated and verified.', 'APP 1.0 (application)', '"event":"block"']) assert.ok(shown.includes(text), text);

  await page.fill('.qu-length', String(image.length));
  const download = page.waitForEvent('download');
  assert.match(await runButton(page, 'read', 'read'), /^Read 8192 bytes into memory-08010200\.bin\.$/);
  const file = await (await download).path();
  assert.deepEqual(new Uint8Array(fs.readFileSync(file)), image, 'the page\'s read-out is the image');
  const flash = await page.evaluate(([a, n]) => [...window.simPort.peek(a, n)], [APP_START, image.length]);
  assert.deepEqual(new Uint8Array(flash), image, 'the board\'s flash is the image');

  const log = page.waitForEvent('download');
  await page.click('.qu-save-log');
  const lines = fs.readFileSync(await (await log).path(), 'utf8').trim().split('\n').map((l) => JSON.parse(l));
  assert.deepEqual(lines.map((l) => l.event).filter((e) => e === 'start' || e === 'done'), ['start', 'done', 'start', 'done']);
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('errors in words', async (t) => {
  const cases = [
    { name: 'a stuck flash byte fails the verify at its block', options: { state: 'boot', faults: { stuck: '0x08010300=0x00' } },
      status: /^Verify failed: the block at 0x08010300 reads back different from the image\./ },
    { name: 'a silent board is the time-out message', options: { faults: { silent: true } },
      status: /^The board is silent: no reply to the version query within its time-out/ },
  ];
  for (const c of cases) {
    await t.test(c.name, async () => {
      const page = await openPage(c.options);
      await connect(page);
      assert.match(await runButton(page, 'update', 'update'), c.status);
      assert.equal(await page.isEnabled('.qu-update'), true, 'the page takes the next run');
      assert.deepEqual(page.errors, []);
      await page.close();
    });
  }
  await t.test('an image refused, and no port chosen', async () => {
    const page = await openPage({}, 'image="/fw.hex"');
    await page.setInputFiles('.qu-file', { name: 'broken.hex', mimeType: 'text/plain', buffer: Buffer.from(files['/broken.hex']) });
    await page.waitForFunction(() => document.querySelector('.qu-status').textContent.startsWith('Image refused'));
    assert.match(await page.textContent('.qu-status'), /^Image refused: image file <broken\.hex> refused, line 1: /);
    await page.evaluate(() => { navigator.serial.requestPort = async () => { throw new DOMException('No port selected by the user.', 'NotFoundError'); }; });
    await page.click('.qu-connect');
    assert.match(await page.textContent('.qu-status'), /^No port chosen/);
    await page.close();
  });
});

test('a browser without Web Serial gets the line naming browsers that have it', async () => {
  const page = await context.newPage();
  await page.addInitScript(() => { delete Navigator.prototype.serial; });
  await page.goto(baseUrl + '/');
  await page.waitForFunction(() => !document.querySelector('.qu-unsupported')?.hidden);
  assert.match(await page.textContent('.qu-unsupported'), /Web Serial API, which desktop Chrome, Edge and Opera .* have\. Firefox and Safari do not\./);
  assert.equal(await page.isEnabled('.qu-connect'), false);
  await page.close();
});

test('a noisy line (1e-5) ends with the flash exact or with an error', async () => {
  const page = await openPage({ state: 'app', noise: { ber: 1e-5 }, seed: 12345 });
  await connect(page);
  const status = await runButton(page, 'update', 'update');
  const flash = await page.evaluate(([a, n]) => [...window.simPort.peek(a, n)], [APP_START, image.length]);
  if (status === 'Firmware updated and verified.') assert.deepEqual(new Uint8Array(flash), image);
  else assert.equal(await page.getAttribute('.qu-status', 'data-kind'), 'error', status);
  await page.close();
});

test('a port lost mid-update ends the run cleanly', async () => {
  const page = await openPage({ state: 'boot' });
  await connect(page);
  const done = page.evaluate(() => new Promise((resolve) => document.querySelector('quillan-update')
    .addEventListener('quillan-done', resolve)));
  await page.click('.qu-update');
  await page.waitForFunction(() => document.querySelector('.qu-progress').value >= 2048);
  await page.evaluate(() => window.simPort.unplug());
  await done;
  assert.match(await page.textContent('.qu-status'), /^Lost the serial port .*: the device has gone\. The run ended; connect again to go on\.$/);
  assert.equal(await page.textContent('.qu-port-name'), 'The port has gone');
  assert.equal(await page.isEnabled('.qu-connect'), true);
  assert.equal(await page.isEnabled('.qu-update'), false);
  const log = page.waitForEvent('download');
  await page.click('.qu-save-log');
  const lines = fs.readFileSync(await (await log).path(), 'utf8').trim().split('\n').map((l) => JSON.parse(l));
  assert.deepEqual(lines.filter((l) => l.event === 'lost').map((l) => l.why), ['the device has gone'], 'one lost line');
  assert.deepEqual(page.errors, []);
  await page.close();
});

test('a read whose every attempt is answered late is followed by a read that gets its own bytes', async () => {
  const page = await openPage({ state: 'app', faults: { busy: 'read:1=4500' } });
  await connect(page);
  await page.uncheck('.qu-verify');
  assert.equal(await runButton(page, 'update', 'update'), 'Firmware updated.');
  await page.fill('.qu-address', String(APP_START));
  await page.fill('.qu-length', '128');
  await runButton(page, 'read', 'read');
  assert.equal(await page.getAttribute('.qu-status', 'data-kind'), 'error', 'the first read gets no reply in time');
  const second = APP_START + 4096;
  await page.fill('.qu-address', String(second));
  const download = page.waitForEvent('download');
  assert.equal(await runButton(page, 'read', 'read'), `Read 128 bytes into memory-${second.toString(16).padStart(8, '0')}.bin.`);
  const file = await (await download).path();
  assert.deepEqual(new Uint8Array(fs.readFileSync(file)), image.subarray(4096, 4096 + 128));
  assert.deepEqual(page.errors, []);
  await page.close();
});
