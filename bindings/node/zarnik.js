// The ZRK driver for Node.js through the koffi FFI package: every export
// declared once, for both bitnesses and for Linux, and a small Zarnik
// class on top. Node must be of the driver's bitness: a 64-bit node.exe
// loads Zarnik64.dll, a 32-bit one Zarnik32.dll; on Linux (x86-64) node
// loads libzarnik.so, whose exports have the C calling convention.
//
// On 32-bit Windows the exports and the sample callback use stdcall, and
// every prototype says so; koffi ignores __stdcall on 64-bit. Integer
// results have pointer width (intptr_t). VERSION returns a float and
// WRITECOMMAND takes one by value: declared as double they would read or
// pass garbage.
'use strict';

const fs = require('fs');
const path = require('path');
const koffi = require('koffi');

const SampleCallback = koffi.proto('void __stdcall ZrkSampleCallback(int32_t channel, float value)');

const onWindows = process.platform === 'win32';

// libzarnik.so on Linux, else the DLL of node's bitness.
function driverName() {
  if (!onWindows) return 'libzarnik.so';
  return process.arch === 'x64' ? 'Zarnik64.dll' : 'Zarnik32.dll';
}

// Loads the driver from `folder` (the driver's folder, or the SDK's top,
// whose x64 or x86 folder, lib on Linux, then holds it). The driver loads
// ftd2xx.dll from the application folder, which for a script is
// node.exe's, or from System32, or from a folder added with
// AddDllDirectory: that is how the driver's own folder is added here, for
// a copy of ftd2xx.dll kept next to the driver. libzarnik.so loads
// libftd2xx.so from its own folder, else from the library search path.
function loadDriver(folder) {
  const name = driverName();
  let dir = path.resolve(folder);
  const sub = path.join(dir, !onWindows ? 'lib' : process.arch === 'x64' ? 'x64' : 'x86');
  if (!fs.existsSync(path.join(dir, name)) && fs.existsSync(path.join(sub, name))) dir = sub;
  if (onWindows) {
    const kernel32 = koffi.load('kernel32.dll');
    const AddDllDirectory = kernel32.func('void * __stdcall AddDllDirectory(const char16_t *folder)');
    if (!AddDllDirectory(dir)) throw new Error(`AddDllDirectory(${dir}) failed`);
  }

  const lib = koffi.load(path.join(dir, name));
  return {
    lib,
    CLOSEPORT: lib.func('intptr_t __stdcall CLOSEPORT()'),
    COMMANDMODE: lib.func('intptr_t __stdcall COMMANDMODE()'),
    CONFIGCAL: lib.func('intptr_t __stdcall CONFIGCAL()'),
    DEVICECOUNT: lib.func('intptr_t __stdcall DEVICECOUNT()'),
    // Command texts go as UTF-16 on both systems (char16_t, not wchar_t,
    // which is 32 bits wide on Linux); 8-bit text would be accepted as well.
    EXECUTECOMMAND: lib.func('intptr_t __stdcall EXECUTECOMMAND(const char16_t *command)'),
    INITIALISE: lib.func('intptr_t __stdcall INITIALISE(ZrkSampleCallback *callback)'),
    OPENPORT: lib.func('intptr_t __stdcall OPENPORT()'),
    // value: a one-element array that receives the number, e.g. [0].
    READCOMMAND: lib.func('intptr_t __stdcall READCOMMAND(const char16_t *command, _Out_ float *value)'),
    SETCROSSTHREADCALLBACK: lib.func('intptr_t __stdcall SETCROSSTHREADCALLBACK()'),
    VERSION: lib.func('float __stdcall VERSION()'),
    WRITECOMMAND: lib.func('intptr_t __stdcall WRITECOMMAND(const char16_t *command, float value)'),
    SETQUEUEMODE: lib.func('intptr_t __stdcall SETQUEUEMODE(int32_t capacity)'),
    // channels and values: an Int32Array and a Float32Array of at least
    // max elements, filled in place.
    READSAMPLES: lib.func('intptr_t __stdcall READSAMPLES(int32_t *channels, float *values, int32_t max, int32_t timeoutMs)'),
    LOSTSAMPLES: lib.func('intptr_t __stdcall LOSTSAMPLES()'),
    RESULTTEXT: lib.func('const char * __stdcall RESULTTEXT(int32_t code)'),
    SETSTREAMDEVICES: lib.func('intptr_t __stdcall SETSTREAMDEVICES(int32_t mask)'),
    READCOMMANDTO: lib.func('intptr_t __stdcall READCOMMANDTO(int32_t device, const char16_t *command, _Out_ float *value)'),
    WRITECOMMANDTO: lib.func('intptr_t __stdcall WRITECOMMANDTO(int32_t device, const char16_t *command, float value)'),
    EXECUTECOMMANDTO: lib.func('intptr_t __stdcall EXECUTECOMMANDTO(int32_t device, const char16_t *command)'),
    // serial and description: Buffers that receive NUL-terminated 8-bit text.
    DEVICEINFO: lib.func('intptr_t __stdcall DEVICEINFO(int32_t device, _Out_ uint8_t *serial, int32_t serialSize, ' +
                         '_Out_ uint8_t *description, int32_t descriptionSize)'),
    // An Int32Array, Int32Array, Float32Array, BigInt64Array and
    // Float64Array of at least max elements, filled in place; devices,
    // counts and times may be null.
    READBLOCK: lib.func('intptr_t __stdcall READBLOCK(int32_t *devices, int32_t *channels, float *values, ' +
                        'int64_t *counts, double *times, int32_t max, int32_t timeoutMs)'),
    DRIVERCLOCK: lib.func('double __stdcall DRIVERCLOCK()'),
    INSERTMARKER: lib.func('intptr_t __stdcall INSERTMARKER(int32_t code)'),
  };
}

// The kind of an event, the value of an entry whose channel is 0 (the
// header's ZRK_EVENT_*); its count holds the argument.
const EventKind = Object.freeze({
  MARKER: 1, // a host's marker (insertMarker); argument: the code; device 0
  GAP: 2, // a full queue dropped frames of the device here; argument: how many
  REMOVED: 3, // the device went away
  REOPENED: 4, // the device was opened and started up again; its counts begin at 0
  PURGE: 5, // a command mode's purge dropped frames that waited; argument: how many
});

// DEVICEINFO's buffers: a serial of up to 15 characters, a description
// of up to 63, each with its NUL.
const SERIAL_BYTES = 16;
const DESCRIPTION_BYTES = 64;

// READBLOCK's arrays for max entries.
function entryArrays(max) {
  return {
    devices: new Int32Array(max),
    channels: new Int32Array(max),
    values: new Float32Array(max),
    counts: new BigInt64Array(max),
    times: new Float64Array(max),
  };
}

// The first `count` entries of READBLOCK's arrays.
function entryBlock(arrays, count) {
  const block = { count };
  for (const [name, array] of Object.entries(arrays)) block[name] = array.subarray(0, count);
  return block;
}

// NUL-terminated 8-bit text in a Buffer.
function textOf(buffer) {
  const end = buffer.indexOf(0);
  return buffer.subarray(0, end < 0 ? buffer.length : end).toString('latin1');
}

// Keeps a JS function callable from the driver's threads until
// koffi.unregister; a plain function passed to INITIALISE would be gone
// by the time the first sample comes.
function registerSampleCallback(fn) {
  return koffi.register(fn, koffi.pointer(SampleCallback));
}

// A result below 0: the call that failed ("READCOMMAND GAIN"; `call` is
// the export alone), the code and the driver's meaning of it.
class ZarnikError extends Error {
  constructor(what, code, text) {
    super(`${what}: ${code} (${text})`);
    this.name = 'ZarnikError';
    this.call = what.split(' ')[0];
    this.code = code;
    this.text = text;
  }
}

// The driver with its results checked: every call whose result is below
// 0 throws a ZarnikError carrying RESULTTEXT.
//
//   const zrk = new Zarnik({ folder: 'C:\\lab\\zrk' });
//   zrk.open({ queue: 0 });                  // or { onSample: (ch, v) => ... }
//   const { channels, values, count } = await zrk.readSamplesAsync(4096, 100);
//   for await (const block of zrk.blocks()) { ... }   // until close()
//   // every device (zrk.setStreamDevices([1, 2]) before open), with
//   // frame counts, send times and events (channel 0):
//   const { devices, channels, values, counts, times, count } = zrk.readBlock(4096, 100);
//   zrk.close();
class Zarnik {
  // folder: where Zarnik64.dll (or Zarnik32.dll) is.
  constructor({ folder } = {}) {
    if (!folder) throw new Error('new Zarnik({ folder }): the folder of the driver is needed');
    this.api = loadDriver(folder);
    this.callback = null;
    this.opened = false;
    // Reads on koffi's worker threads not yet returned, and an unload()
    // that waits for them: the library stays mapped until they are out.
    this.reading = 0;
    this.releaseWhenIdle = false;
    this.idleWaiters = [];
  }

  check(what, result) {
    if (result < 0) throw new ZarnikError(what, result, this.api.RESULTTEXT(result));
    return result;
  }

  version() { return this.api.VERSION(); }

  // queue: a capacity (0: the default) for the queue mode; onSample: a
  // function(channel, value) for the cross-thread mode. Neither: the
  // default mode, where the samples come while this thread is in the
  // Windows message loop, which Node does not run: prefer one of the two.
  open({ queue, onSample } = {}) {
    if (queue !== undefined) {
      this.check('SETQUEUEMODE', this.api.SETQUEUEMODE(queue));
    } else if (onSample) {
      this.callback = registerSampleCallback(onSample);
      this.api.SETCROSSTHREADCALLBACK();
      this.api.INITIALISE(this.callback);
    }
    this.check('OPENPORT', this.api.OPENPORT());
    this.opened = true;
    return this.api.DEVICECOUNT();
  }

  // Samples from the queue: up to max, waiting up to timeoutMs for the
  // first (the wait blocks the event loop; keep it short).
  readSamples(max = 4096, timeoutMs = 100) {
    const channels = new Int32Array(max);
    const values = new Float32Array(max);
    const count = this.check('READSAMPLES', this.api.READSAMPLES(channels, values, max, timeoutMs));
    return { channels: channels.subarray(0, count), values: values.subarray(0, count), count };
  }

  // readSamples() on one of koffi's worker threads: the wait for the
  // first sample leaves the event loop free. One read at a time (the
  // driver gives a second reader 0 samples at once); close() ends a wait.
  async readSamplesAsync(max = 4096, timeoutMs = 100) {
    const channels = new Int32Array(max);
    const values = new Float32Array(max);
    const count = this.check('READSAMPLES', await this.offLoop(this.api.READSAMPLES, channels, values, max, timeoutMs));
    return { channels: channels.subarray(0, count), values: values.subarray(0, count), count };
  }

  // Every entry of every streaming device: up to max of the oldest,
  // samples and events in stream order, waiting up to timeoutMs for the
  // first (READBLOCK, on the event loop's thread): { devices, channels,
  // values, counts, times, count } as typed arrays of count elements.
  // An entry of channel 0 is an event (EventKind in its value).
  readBlock(max = 4096, timeoutMs = 100) {
    const arrays = entryArrays(max);
    const { devices, channels, values, counts, times } = arrays;
    return entryBlock(arrays, this.check('READBLOCK',
      this.api.READBLOCK(devices, channels, values, counts, times, max, timeoutMs)));
  }

  // readBlock() on one of koffi's worker threads, as readSamplesAsync().
  async readBlockAsync(max = 4096, timeoutMs = 100) {
    const arrays = entryArrays(max);
    const { devices, channels, values, counts, times } = arrays;
    return entryBlock(arrays, this.check('READBLOCK',
      await this.offLoop(this.api.READBLOCK, devices, channels, values, counts, times, max, timeoutMs)));
  }

  // A read export called on one of koffi's worker threads; the library
  // stays loaded until it is out (see unload()).
  async offLoop(fn, ...args) {
    this.reading++;
    try {
      return await new Promise((resolve, reject) => {
        fn.async(...args, (error, result) => (error ? reject(error) : resolve(result)));
      });
    } finally {
      if (--this.reading === 0) {
        if (this.releaseWhenIdle) this.release();
        for (const resume of this.idleWaiters.splice(0)) resume();
      }
    }
  }

  // The queue as an async iterator of blocks ({ channels, values, count },
  // each of one readSamplesAsync and never empty), until close():
  //   for await (const { channels, values, count } of zrk.blocks()) ...
  // A break ends it too.
  async *blocks({ max = 4096, timeoutMs = 100 } = {}) {
    while (this.opened) {
      const block = await this.readSamplesAsync(max, timeoutMs);
      if (block.count > 0) yield block;
    }
  }

  lostSamples() { return this.api.LOSTSAMPLES(); }

  // The driver's clock now, in seconds: the clock of readBlock()'s times.
  driverClock() { return this.api.DRIVERCLOCK(); }

  // Queues a marker event (EventKind.MARKER, count `code`) timed now,
  // between the samples sent before and after the call; the queue mode.
  insertMarker(code) { this.check('INSERTMARKER', this.api.INSERTMARKER(code)); }

  // The devices (1..4) the queue mode reads from the next open() on;
  // device 1 alone until called.
  setStreamDevices(devices) {
    let mask = 0;
    for (const device of devices) {
      if (!Number.isInteger(device) || device < 1 || device > 4) {
        throw new RangeError(`setStreamDevices: devices are 1..4, not ${device}`);
      }
      mask |= 1 << (device - 1);
    }
    this.check('SETSTREAMDEVICES', this.api.SETSTREAMDEVICES(mask));
  }

  // An open device's { serial, description, streaming }: the bridge's
  // serial number and description as D2XX gave them at open(), and
  // whether the device streams in this run.
  deviceInfo(device) {
    const serial = Buffer.alloc(SERIAL_BYTES);
    const description = Buffer.alloc(DESCRIPTION_BYTES);
    const streams = this.check(`DEVICEINFO ${device}`,
      this.api.DEVICEINFO(device, serial, serial.length, description, description.length));
    return { serial: textOf(serial), description: textOf(description), streaming: streams === 1 };
  }

  // Commands to device 1; wrap them in commandMode() and execute('RST').
  commandMode() { this.check('COMMANDMODE', this.api.COMMANDMODE()); }
  read(name) {
    const value = [0];
    this.check(`READCOMMAND ${name}`, this.api.READCOMMAND(name, value));
    return value[0];
  }
  write(name, value) { this.check(`WRITECOMMAND ${name}`, this.api.WRITECOMMAND(name, value)); }
  execute(text) { this.check(`EXECUTECOMMAND ${text}`, this.api.EXECUTECOMMAND(text)); }
  configCal() { this.check('CONFIGCAL', this.api.CONFIGCAL()); }

  // Commands to device 1..4; executeTo(device, '') puts one into command
  // mode, executeTo(device, 'RST') starts its stream again.
  readTo(device, name) {
    const value = [0];
    this.check(`READCOMMANDTO ${device} ${name}`, this.api.READCOMMANDTO(device, name, value));
    return value[0];
  }
  writeTo(device, name, value) {
    this.check(`WRITECOMMANDTO ${device} ${name}`, this.api.WRITECOMMANDTO(device, name, value));
  }
  executeTo(device, text) { this.check(`EXECUTECOMMANDTO ${device} ${text}`, this.api.EXECUTECOMMANDTO(device, text)); }

  // Ends delivery. A callback koffi parked on its way to this thread may
  // still run once the event loop is free; the callback is released only
  // by unload(), after that.
  close() {
    this.opened = false;
    this.api.CLOSEPORT();
    if (this.callback) this.api.INITIALISE(null);
  }

  unload() {
    this.close();
    // A read on a worker thread returns from the driver once CLOSEPORT has
    // ended its wait; the library goes when it has.
    if (this.reading > 0) {
      this.releaseWhenIdle = true;
      return;
    }
    // On Linux a driver thread that koffi holds for the blocked event loop
    // is still inside libzarnik.so when CLOSEPORT has given up on it, and
    // the unload unmaps the code it returns to (the process crashes once
    // the event loop runs the parked call). In the callback mode the
    // library and the callback therefore stay loaded; unloadAsync() ends
    // the thread first and then releases both.
    if (!onWindows && this.callback) return;
    this.release();
  }

  // close() and unload() for the callback mode. koffi runs a call from the
  // driver's thread on the event loop and holds that thread until it has:
  // a CLOSEPORT that blocks the event loop waits for a thread that waits
  // for the event loop, until the driver gives up on it (seconds; on Linux
  // the unload then waits again). These call CLOSEPORT on a worker thread
  // of koffi's instead, so the parked callbacks run meanwhile.
  async closeAsync() {
    this.opened = false;
    await new Promise((resolve, reject) => {
      this.api.CLOSEPORT.async((error, result) => (error ? reject(error) : resolve(result)));
    });
    if (this.callback) this.api.INITIALISE(null);
  }

  async unloadAsync() {
    await this.closeAsync();
    if (this.reading > 0) await new Promise((resume) => this.idleWaiters.push(resume));
    this.release();
  }

  release() {
    this.releaseWhenIdle = false;
    if (!this.api.lib) return;
    if (this.callback) {
      koffi.unregister(this.callback);
      this.callback = null;
    }
    this.api.lib.unload();
    this.api.lib = null;
  }
}

module.exports = { koffi, driverName, loadDriver, registerSampleCallback, EventKind, Zarnik, ZarnikError };
