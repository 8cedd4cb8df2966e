// <quillan-update>: updates a board's firmware from the page over Web Serial,
// with the quillan library compiled to WebAssembly doing the protocol.
//
//   <script type="module" src="quillan-update.js"></script>
//   <quillan-update image="fw.hex" filters='[{"usbVendorId":1027}]' baud="115200"></quillan-update>
//
// image: a firmware file to offer (raw, Intel HEX, S-records or ELF; the
// user may still pick another); filters: the ports the browser offers
// (navigator.serial.requestPort's filters); baud: the line's rate.
import QuillanWeb from './quillan-web.js';
import { PortPipe } from './port-pipe.js';

const APP_START = 0x08010200;
const NO_SERIAL = 'This browser cannot reach serial ports: the page needs the Web Serial API, which desktop ' +
  'Chrome, Edge and Opera (version 89 or later) have. Firefox and Safari do not.';

let library = null;
function loadLibrary() {
  if (!library) library = QuillanWeb();
  return library;
}

const TEMPLATE = `
<style>
  quillan-update { display: block; font: 15px/1.4 system-ui, sans-serif; max-width: 44em; }
  quillan-update fieldset { border: 1px solid #bbb; border-radius: 6px; margin: 0 0 .8em; padding: .5em .8em; }
  quillan-update .qu-row { display: flex; flex-wrap: wrap; gap: .6em; align-items: center; margin: .3em 0; }
  quillan-update progress { width: 100%; height: 1.2em; }
  quillan-update .qu-status { min-height: 1.4em; font-weight: 600; }
  quillan-update .qu-status[data-kind=error] { color: #b00020; }
  quillan-update .qu-status[data-kind=ok] { color: #176f2c; }
  quillan-update pre { max-height: 16em; overflow: auto; background: #f4f4f4; padding: .4em; font-size: 12px; white-space: pre-wrap; overflow-wrap: anywhere; }
  quillan-update dl { display: grid; grid-template-columns: max-content 1fr; gap: .1em .8em; margin: .3em 0; }
  quillan-update input[type=text] { width: 9em; font-family: monospace; }
</style>
<p class="qu-unsupported" hidden></p>
<fieldset class="qu-port"><legend>Board</legend>
  <div class="qu-row"><button type="button" class="qu-connect">Connect</button><span class="qu-port-name">No port chosen</span></div>
</fieldset>
<fieldset><legend>Firmware</legend>
  <div class="qu-row"><input type="file" class="qu-file" accept=".hex,.ihex,.srec,.s19,.s28,.s37,.mot,.elf,.axf,.out,.bin,.img">
    <span class="qu-image">No image chosen</span></div>
  <div class="qu-row"><label><input type="checkbox" class="qu-verify" checked> Verify every block</label>
    <button type="button" class="qu-update" disabled>Update</button></div>
  <progress class="qu-progress" max="1" value="0"></progress>
  <dl><dt>Version before</dt><dd class="qu-before">–</dd><dt>Version after</dt><dd class="qu-after">–</dd></dl>
</fieldset>
<fieldset><legend>Read memory</legend>
  <div class="qu-row"><label>Address <input type="text" class="qu-address" value="0x08010200"></label>
    <label>Length <input type="text" class="qu-length" value="65536"></label>
    <button type="button" class="qu-read" disabled>Read to a file</button></div>
</fieldset>
<p class="qu-status" role="status"></p>
<details open><summary>Event log <button type="button" class="qu-save-log">Download</button></summary><pre class="qu-log"></pre></details>
`;

class QuillanUpdate extends HTMLElement {
  connectedCallback() {
    if (this.built) return;
    this.built = true;
    this.innerHTML = TEMPLATE;
    this.$ = (name) => this.querySelector('.qu-' + name);
    this.pipe = null;
    this.portName = '';
    this.image = null;
    this.busy = false;
    this.lines = [];
    this.$('connect').addEventListener('click', () => this.connect());
    this.$('file').addEventListener('change', (e) => this.pickFile(e.target.files[0]));
    this.$('update').addEventListener('click', () => this.update());
    this.$('read').addEventListener('click', () => this.readMemory());
    this.$('save-log').addEventListener('click', (e) => { e.preventDefault(); this.saveLog(); });
    if (!('serial' in navigator)) {
      const line = this.$('unsupported');
      line.textContent = NO_SERIAL;
      line.hidden = false;
      this.$('connect').disabled = true;
      this.say(NO_SERIAL, 'error');
    }
    const url = this.getAttribute('image');
    if (url) this.fetchImage(url);
  }

  say(text, kind = '') {
    const s = this.$('status');
    s.textContent = text;
    s.dataset.kind = kind;
  }

  refresh() {
    const ready = this.pipe && !this.busy;
    this.$('update').disabled = !(ready && this.image);
    this.$('read').disabled = !ready;
    this.$('connect').disabled = this.busy || !('serial' in navigator);
  }

  filters() {
    const text = this.getAttribute('filters');
    if (!text) return [];
    try { return JSON.parse(text); } catch (e) { return []; }
  }

  baud() { return Number(this.getAttribute('baud')) || 115200; }

  async connect() {
    let port;
    try {
      port = await navigator.serial.requestPort({ filters: this.filters() });
    } catch (e) {
      this.say(e.name === 'SecurityError'
        ? 'The browser did not allow serial ports here (the page must come over https or from localhost).'
        : 'No port chosen: press Connect and pick the board\'s serial port in the browser\'s list.', 'error');
      return;
    }
    if (this.pipe) await this.pipe.close();
    this.pipe = null;
    const pipe = new PortPipe(port);
    try {
      await pipe.open({ baudRate: this.baud() });
    } catch (e) {
      this.say('Could not open the port (' + e.message + '). Another program may hold it.', 'error');
      this.refresh();
      return;
    }
    const info = port.getInfo ? port.getInfo() : {};
    const hex = (v) => v === undefined ? '?' : v.toString(16).padStart(4, '0');
    this.portName = info.usbVendorId !== undefined ? `usb:${hex(info.usbVendorId)}:${hex(info.usbProductId)}` : 'serial';
    this.$('port-name').textContent = `Connected: ${this.portName} at ${this.baud()} baud`;
    this.pipe = pipe;
    port.addEventListener?.('disconnect', () => this.portGone());
    this.say('Connected.', 'ok');
    this.refresh();
  }

  portGone() {
    this.$('port-name').textContent = 'The port has gone';
    if (!this.busy) {
      this.pipe = null;
      this.say('Lost the serial port: the device has gone. Connect again to go on.', 'error');
    }
    this.refresh();
  }

  async fetchImage(url) {
    try {
      const response = await fetch(url);
      if (!response.ok) throw new Error(`${response.status} ${response.statusText}`);
      const name = new URL(url, location.href).pathname.split('/').pop() || 'image';
      await this.loadImage(name, new Uint8Array(await response.arrayBuffer()));
    } catch (e) {
      this.say(`Could not fetch the image ${url}: ${e.message}`, 'error');
    }
  }

  async pickFile(file) {
    if (!file) return;
    await this.loadImage(file.name, new Uint8Array(await file.arrayBuffer()));
  }

  async loadImage(name, bytes) {
    const m = await loadLibrary();
    const ptr = m._malloc(bytes.length || 1);
    m.HEAPU8.set(bytes, ptr);
    const code = m.ccall('qw_load_image', 'number', ['string', 'number', 'number'], [name, ptr, bytes.length]);
    m._free(ptr);
    if (code !== 0) {
      this.image = null;
      this.$('image').textContent = 'No image chosen';
      this.say('Image refused: ' + m.UTF8ToString(m._qw_error()), 'error');
    } else {
      this.image = name;
      const size = m._qw_image_size();
      this.$('image').textContent = `${name}: ${size} bytes from 0x${APP_START.toString(16)}`;
      this.say(`Image ${name} read.`, 'ok');
    }
    this.refresh();
  }

  onLine(line) {
    this.lines.push(line);
    // A text node each, and one scroll a frame: a run gives thousands of lines.
    const log = this.$('log');
    log.append(line);
    if (!this.scrollPending) {
      this.scrollPending = true;
      requestAnimationFrame(() => { this.scrollPending = false; log.scrollTop = log.scrollHeight; });
    }
    let e;
    try { e = JSON.parse(line); } catch (x) { return; }
    if (e.event === 'version' && e.text !== undefined && e.state) {
      if (!this.seenVersion) this.$('before').textContent = `${e.text} (${e.state})`;
      else this.$('after').textContent = `${e.text} (${e.state})`;
      this.seenVersion = true;
    }
    if (e.event === 'block' && e.bytes_total) {
      const p = this.$('progress');
      p.max = e.bytes_total;
      p.value = e.bytes_done;
    }
  }

  // One library run on the port: the event lines to the log, then its end in words.
  async run(what, call) {
    const m = await loadLibrary();
    this.busy = true;
    this.refresh();
    this.seenVersion = false;
    m.quillanPort = this.pipe;
    m.onEventLine = (text) => { for (const l of text.split(/(?<=\n)/)) this.onLine(l); };
    let code;
    try {
      code = await call(m);
    } finally {
      this.busy = false;
    }
    if (this.pipe && this.pipe.lost) {
      await this.pipe.close();
      this.pipe = null;
      this.$('port-name').textContent = 'The port has gone';
    }
    this.refresh();
    if (code !== 0) this.say(m.UTF8ToString(m._qw_error()), 'error');
    return code;
  }

  async update() {
    if (!this.image) { this.say('No image chosen: pick a firmware file first.', 'error'); return; }
    if (!this.pipe) { this.say('No port chosen: press Connect first.', 'error'); return; }
    this.$('progress').value = 0;
    this.$('before').textContent = this.$('after').textContent = '–';
    this.say('Updating…');
    const verify = this.$('verify').checked ? 1 : 0;
    const code = await this.run('update', (m) => m.ccall('qw_update', 'number', ['string', 'number', 'number'],
      [this.portName, this.baud(), verify], { async: true }));
    if (code === 0) this.say('Firmware updated' + (verify ? ' and verified.' : '.'), 'ok');
    this.dispatchEvent(new CustomEvent('quillan-done', { detail: { operation: 'update', ok: code === 0 } }));
  }

  async readMemory() {
    if (!this.pipe) { this.say('No port chosen: press Connect first.', 'error'); return; }
    const address = Number(this.$('address').value), length = Number(this.$('length').value);
    if (!Number.isInteger(address) || address < 0 || address > 0xFFFFFFFF || !Number.isInteger(length) || length < 0 ||
        length > 0x7FFFFFFF) {
      this.say('Address and length must be whole numbers (0x… for hexadecimal).', 'error');
      return;
    }
    this.say('Reading memory…');
    let bytes = new Uint8Array(0);
    const code = await this.run('read', async (m) => {
      const c = await m.ccall('qw_read_out', 'number', ['string', 'number', 'number', 'number'],
        [this.portName, this.baud(), address, length], { async: true });
      bytes = m.HEAPU8.slice(m._qw_readout_data(), m._qw_readout_data() + m._qw_readout_size());
      return c;
    });
    const name = `memory-${address.toString(16).padStart(8, '0')}.bin`;
    if (bytes.length) this.download(name, bytes, 'application/octet-stream');
    if (code === 0) this.say(`Read ${bytes.length} bytes into ${name}.`, 'ok');
    this.readout = bytes;
    this.dispatchEvent(new CustomEvent('quillan-done', { detail: { operation: 'read', ok: code === 0, bytes } }));
  }

  saveLog() { this.download('quillan-events.jsonl', this.lines.join(''), 'application/x-ndjson'); }

  download(name, data, type) {
    const url = URL.createObjectURL(new Blob([data], { type }));
    const a = document.createElement('a');
    a.href = url;
    a.download = name;
    document.body.appendChild(a);
    a.click();
    a.remove();
    setTimeout(() => URL.revokeObjectURL(url), 10000);
  }
}

customElements.define('quillan-update', QuillanUpdate);
