// The plain unload() in the callback mode on Linux: CLOSEPORT blocks the
// event loop while koffi holds the driver's thread for it, and gives up on
// that thread. The process must live on, and the parked call run once the
// loop is free, with no sample after it.
'use strict';

const test = require('node:test');
const assert = require('node:assert');

const { binding: { Zarnik }, SIM } = require('./simulator.js');
const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

test('unload() while the stream runs leaves the process alive', async () => {
  SIM.Reset();
  SIM.AddDevice('ZRK-8 USB demo unit');
  const zrk = new Zarnik({ folder: process.env.ZRK_DRIVER_DIR });
  let samples = 0;
  assert.strictEqual(zrk.open({ onSample: () => { samples++; } }), 1);
  SIM.StreamStart(1, 15360, 0xff, 0, 0);
  while (samples < 1000) await pause(10);
  zrk.unload();
  await pause(100); // the parked call runs, and returns into the driver
  const after = samples;
  await pause(100);
  assert.strictEqual(samples, after, 'samples after unload()');
});
