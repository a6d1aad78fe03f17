// A host that takes device 1's samples through the queue mode: no
// callback and no message loop; the samples wait in the driver until
// READSAMPLES takes them, in blocks.
//
//   node queue_host.js [--driver FOLDER] [--samples N] [--seconds S] [--dump FILE]
'use strict';

const { loadDriver } = require('./zarnik');
const { parseOptions, openAndTalk, report } = require('./common');

const options = parseOptions(process.argv.slice(2));
const zrk = loadDriver(options.driver);

// Before OPENPORT; 0 asks for the default queue (more than a minute).
const selected = zrk.SETQUEUEMODE(0);
console.log(`SETQUEUEMODE ${selected}`);
if (selected !== 0 || !openAndTalk(zrk)) process.exit(1);

const BLOCK = 4096;
const channels = new Int32Array(options.samples + BLOCK);
const values = new Float32Array(options.samples + BLOCK);

// What came before the commands is not wanted: the command mode cut the
// stream there.
while (zrk.READSAMPLES(channels, values, BLOCK, 0) > 0);
zrk.LOSTSAMPLES();

// Each call waits at most 100 ms, so the loop can look at its clock; it
// blocks the event loop no longer than that.
const start = Date.now();
let count = 0;
while (count < options.samples && Date.now() - start < options.seconds * 1000) {
  const got = zrk.READSAMPLES(channels.subarray(count), values.subarray(count), BLOCK, 100);
  if (got < 0) throw new Error(`READSAMPLES: ${zrk.RESULTTEXT(got)}`);
  count += got;
}
const lost = zrk.LOSTSAMPLES();
zrk.CLOSEPORT();
report(channels, values, Math.min(count, options.samples), (Date.now() - start) / 1000, options.dump);
console.log(`lost ${lost}`);
zrk.lib.unload();
