// A host that takes device 1's samples through a callback on a thread of
// the driver (cross-thread mode), so it needs no message loop. koffi runs
// the callback on Node's main thread: the driver's thread waits there
// until the event loop is free, so the loop must not be kept busy.
//
//   node crossthread_host.js [--driver FOLDER] [--samples N] [--seconds S] [--dump FILE]
'use strict';

const { koffi, loadDriver, registerSampleCallback } = require('./zarnik');
const { parseOptions, openAndTalk, report } = require('./common');

const options = parseOptions(process.argv.slice(2));
const zrk = loadDriver(options.driver);

zrk.SETCROSSTHREADCALLBACK();
// No callback while device 1 is in command mode: samples are dropped.
zrk.INITIALISE(null);
if (!openAndTalk(zrk)) process.exit(1);

const channels = new Int32Array(options.samples);
const values = new Float32Array(options.samples);
let count = 0;
const callback = registerSampleCallback((channel, value) => {
  if (count < options.samples) {
    channels[count] = channel;
    values[count] = value;
    count += 1;
  }
});
zrk.INITIALISE(callback);

const start = Date.now();
const timer = setInterval(() => {
  if (count < options.samples && Date.now() - start < options.seconds * 1000) return;
  clearInterval(timer);
  // The shutdown order: close, stop delivery, let the event loop run once
  // more (a sample may be parked on its way to it), then release the
  // callback and unload.
  zrk.CLOSEPORT();
  zrk.INITIALISE(null);
  setTimeout(() => {
    koffi.unregister(callback);
    report(channels, values, count, (Date.now() - start) / 1000, options.dump);
    zrk.lib.unload();
  }, 100);
}, 20);
