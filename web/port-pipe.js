// A Web Serial port as the byte pipe the WebAssembly library reads and
// writes (wasm/web_serial.cpp awaits these methods). A read that times out
// leaves its pending read for the next call, so no byte is lost to a
// time-out; bytes that came beyond what a read could take wait here.
export class PortPipe {
  constructor(port) {
    this.port = port;
    this.rate = 0;
    this.options = null;
    this.reader = null;
    this.writer = null;
    this.pending = null;
    this.held = new Uint8Array(0);
    this.lost = false;
  }

  async open(options) {
    await this.port.open(options);
    this.options = { ...options };
    this.rate = options.baudRate;
    this.reader = this.port.readable.getReader();
    this.writer = this.port.writable.getWriter();
  }

  async close() {
    const reader = this.reader, writer = this.writer;
    this.reader = this.writer = null;
    this.pending = null;
    try { if (reader) { await reader.cancel(); reader.releaseLock(); } } catch (e) { /* already gone */ }
    try { if (writer) { await writer.close().catch(() => {}); writer.releaseLock(); } } catch (e) { /* already gone */ }
    try { await this.port.close(); } catch (e) { /* already closed or gone */ }
  }

  // The rate the port runs at afterwards; -1 once it has gone. Another rate
  // or framing means opening the port anew, as Web Serial fixes them at open.
  async configure(rate, dataBits, parity, stopBits) {
    if (this.lost) return -1;
    const wanted = { baudRate: rate, dataBits, parity, stopBits };
    const o = this.options;
    if (o.baudRate === rate && (o.dataBits ?? 8) === dataBits && (o.parity ?? 'none') === parity &&
        (o.stopBits ?? 1) === stopBits)
      return rate;
    try {
      await this.close();
      await this.open({ ...o, ...wanted });
      return this.rate;
    } catch (e) {
      this.lost = true;
      return -1;
    }
  }

  async write(bytes) {
    if (this.lost || !this.writer) return false;
    try {
      await this.writer.write(bytes);
      return true;
    } catch (e) {
      this.lost = true;
      return false;
    }
  }

  take(size) {
    const n = Math.min(size, this.held.length);
    const out = this.held.slice(0, n);
    this.held = this.held.subarray(n);
    return out;
  }

  // Up to `size` bytes once at least one has come or `timeoutMs` (negative:
  // no limit) has passed; null once the port has gone.
  async read(size, timeoutMs) {
    if (this.held.length) return this.take(size);
    if (this.lost || !this.reader) return null;
    if (!this.pending) this.startRead();
    let timer = null;
    const waits = [this.pending.read];
    if (timeoutMs >= 0) waits.push(new Promise((resolve) => { timer = setTimeout(() => resolve('time'), timeoutMs); }));
    let got;
    try {
      got = await Promise.race(waits);
    } catch (e) {
      this.lost = true;
      return null;
    } finally {
      if (timer !== null) clearTimeout(timer);
    }
    if (got === 'time') return new Uint8Array(0);
    this.pending = null;
    if (got.done) {
      this.lost = true;
      return null;
    }
    this.held = got.value;
    return this.take(size);
  }

  // The stream's next read, with what it brought once it has finished.
  startRead() {
    const pending = { read: this.reader.read(), result: null };
    pending.read.then((r) => { pending.result = r; }, () => {});
    this.pending = pending;
  }

  // Drops what has come and not been read, and a read already finished:
  // its bytes came before the flush. A read still waiting stays, for the
  // bytes that come after.
  drain() {
    this.held = new Uint8Array(0);
    const finished = this.pending?.result;
    if (!finished) return;
    this.pending = null;
    if (finished.done) this.lost = true;
  }
}
