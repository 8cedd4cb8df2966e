// The simulated board (quillan-board's board, in WebAssembly) behind an
// object with the Web Serial SerialPort interface, so that a page can be
// tested without a board: hand it out from navigator.serial.requestPort.
//
//   const port = new SimulatedSerialPort({ state: 'app', faults: { stuck: '0x08010280=0x00' },
//                                          noise: { ber: 1e-5 }, seed: 7 });
//
// Options: state 'boot' | 'app'; faults: quillan-board's fault options by
// name ({ drop: ['write:3'], silent: true, busy: 'erase:1=300', ... }; a list
// repeats an option, true gives a flag); noise { ber, lose, extra }; seed;
// versions { boot, app }; pace: false to hand bytes over at once instead of
// at the rate the port is opened with. unplug() makes the device go away.
import QuillanBoard from './quillan-board.js';

let boardModule = null;
function loadBoard() {
  if (!boardModule) boardModule = QuillanBoard();
  return boardModule;
}

function boardArguments(options, baudRate) {
  const args = [];
  const add = (name, value) => {
    if (value === undefined || value === false || value === null) return;
    if (Array.isArray(value)) { for (const v of value) add(name, v); return; }
    args.push('--' + name);
    if (value !== true) args.push(String(value));
  };
  add('state', options.state);
  if (options.versions) { add('boot-version', options.versions.boot); add('app-version', options.versions.app); }
  for (const [name, value] of Object.entries(options.faults || {})) add(name, value);
  const noise = options.noise || {};
  add('ber', noise.ber); add('lose', noise.lose); add('extra', noise.extra);
  add('seed', options.seed);
  if (options.pace !== false) add('baud', baudRate);
  add('reboot-ms', options.rebootMs);
  for (const a of args) if (a.includes('\n')) throw new TypeError('an option holds a line break: ' + a);
  return args.join('\n');
}

export class SimulatedSerialPort extends EventTarget {
  constructor(options = {}) {
    super();
    this.options = options;
    this.board = 0;
    this.module = null;
    this.readable = null;
    this.writable = null;
    this.gone = false;
    this.wake = null;
    this.signals = { dataTerminalReady: false, requestToSend: false, break: false };
  }

  getInfo() { return { usbVendorId: this.options.usbVendorId ?? 0x0403, usbProductId: this.options.usbProductId ?? 0x6001 }; }

  async open({ baudRate } = {}) {
    if (!baudRate) throw new TypeError('baudRate is required');
    if (this.board) throw new DOMException('The port is already open.', 'InvalidStateError');
    if (this.gone) throw new DOMException('The device has been lost.', 'NetworkError');
    const m = this.module = await loadBoard();
    const text = boardArguments(this.options, baudRate);
    const size = m.lengthBytesUTF8(text) + 1;
    const ptr = m._malloc(size);
    m.stringToUTF8(text, ptr, size);
    this.board = m._sim_board_new(ptr, this.options.seed ?? Date.now());
    m._free(ptr);
    if (!this.board) throw new TypeError('the simulated board refused its options: ' + text.replaceAll('\n', ' '));
    this.readable = new ReadableStream({
      pull: (controller) => this.pull(controller),
      cancel: () => {},
    });
    this.writable = new WritableStream({
      write: (chunk) => this.push(chunk),
    });
  }

  push(chunk) {
    if (this.gone || !this.board) throw new DOMException('The device has been lost.', 'NetworkError');
    const m = this.module;
    const bytes = chunk instanceof Uint8Array ? chunk : new Uint8Array(chunk);
    const ptr = m._malloc(bytes.length || 1);
    m.HEAPU8.set(bytes, ptr);
    m._sim_board_write(this.board, ptr, bytes.length);
    m._free(ptr);
    if (this.wake) this.wake();
  }

  // Hands over what the board has sent by now, waiting for it as the line would.
  async pull(controller) {
    for (;;) {
      if (this.gone) { controller.error(new DOMException('The device has been lost.', 'NetworkError')); return; }
      if (!this.board) { controller.close(); return; }
      const m = this.module;
      const ptr = m._malloc(4096);
      const n = m._sim_board_read(this.board, ptr, 4096);
      const bytes = m.HEAPU8.slice(ptr, ptr + n);
      m._free(ptr);
      if (n > 0) { controller.enqueue(bytes); return; }
      const next = m._sim_board_next_ms(this.board);
      await new Promise((resolve) => {
        this.wake = resolve;
        // A rebooting board comes up in time: look again now and then.
        setTimeout(resolve, next < 0 ? 50 : Math.max(0, Math.ceil(next)));
      });
      this.wake = null;
    }
  }

  async close() {
    if (this.readable && this.readable.locked) throw new DOMException('The readable stream is locked.', 'InvalidStateError');
    if (this.writable && this.writable.locked) throw new DOMException('The writable stream is locked.', 'InvalidStateError');
    this.release();
  }

  release() {
    if (this.board) this.module._sim_board_free(this.board);
    this.board = 0;
    this.readable = this.writable = null;
    if (this.wake) this.wake();
  }

  async setSignals(signals = {}) {
    if (!this.board) throw new DOMException('The port is not open.', 'InvalidStateError');
    Object.assign(this.signals, signals);
  }

  async getSignals() {
    return { dataCarrierDetect: true, clearToSend: true, ringIndicator: false, dataSetReady: true };
  }

  async forget() { this.release(); }

  // The device goes away, as when its cable is pulled: reads and writes fail.
  unplug() {
    this.gone = true;
    if (this.wake) this.wake();
    this.dispatchEvent(new Event('disconnect'));
  }

  // The board's flash, for a test to look at.
  peek(address, count) {
    const m = this.module;
    const ptr = m._malloc(count || 1);
    m._sim_board_peek(this.board, address >>> 0, ptr, count);
    const out = m.HEAPU8.slice(ptr, ptr + count);
    m._free(ptr);
    return out;
  }
}
