// The Node.js binding's reads off the event loop, on Linux: an async read
// that waits lets timers run, blocks() carries the stream in order and
// ends at close(), an unload() while a read waits leaves the process
// alive. A process of its own, in the queue mode.
'use strict';

const test = require('node:test');
const assert = require('node:assert');
const path = require('path');

const { binding: { Zarnik }, bindingDir, SIM } = require('./simulator.js');
const LINE_RATE = 15360;
const pause = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

SIM.Reset();
SIM.LogIdlePolls(0);
SIM.AddDevice('ZRK-8 USB demo unit');
let zrk = new Zarnik({ folder: process.env.ZRK_DRIVER_DIR });
zrk.open({ queue: 0 });

// Device 1 silent: in command mode it sends nothing, so a read waits its
// whole timeout; what it sent before is taken first.
function silence() {
  zrk.commandMode();
  while (zrk.readSamples(65536, 0).count > 0);
}

test('an async read waits without holding the event loop', async () => {
  silence();
  let ticks = 0;
  const timer = setInterval(() => { ticks++; }, 10);
  const start = Date.now();
  const { count } = await zrk.readSamplesAsync(16, 1000);
  const waited = Date.now() - start;
  clearInterval(timer);
  assert.strictEqual(count, 0);
  assert.ok(waited >= 900, `the read returned after ${waited} ms, not its timeout`);
  // About 100 ticks of 10 ms; a blocked loop gives none.
  assert.ok(ticks >= 20, `${ticks} timer ticks while the read waited ${waited} ms`);
  zrk.execute('RST');
});

test('blocks() gives a second of the stream in order', async () => {
  assert.strictEqual(SIM.StreamStart(1, LINE_RATE, 0xff, 0, 0), 0);
  let have = 0;
  let previous = -1;
  const deadline = Date.now() + 10000;
  for await (const { channels, values, count } of zrk.blocks({ max: 4096, timeoutMs: 100 })) {
    assert.ok(count > 0 && channels.length === count && values.length === count);
    for (let i = 0; i < count; i++) {
      const frame = ((values[i] + 0.5) / 2) * 8 + channels[i] - 1; // the sequence wave's frame number
      if (previous >= 0) assert.strictEqual(frame, previous + 1, `stream broken at sample ${have + i}`);
      previous = frame;
    }
    have += count;
    if (have >= LINE_RATE || Date.now() > deadline) break;
  }
  assert.ok(have >= LINE_RATE, `${have} of ${LINE_RATE} samples within 10 s`);
});

test('close() ends a blocks() loop that waits', async () => {
  silence();
  const blocks = zrk.blocks({ timeoutMs: 5000 });
  const next = blocks.next();
  await pause(200);
  const start = Date.now();
  zrk.close();
  assert.deepStrictEqual(await next, { value: undefined, done: true });
  assert.ok(Date.now() - start < 2500, 'the wait went on after close()');
});

test('unload() while a read waits: the library goes once the read is out', async () => {
  zrk.open({ queue: 0 });
  silence();
  const reading = zrk.readSamplesAsync(16, 5000);
  await pause(200);
  zrk.unload();
  assert.ok(zrk.api.lib, 'the library was unloaded under a waiting read');
  assert.strictEqual((await reading).count, 0);
  assert.strictEqual(zrk.api.lib, null);
  zrk = new Zarnik({ folder: process.env.ZRK_DRIVER_DIR }); // the process goes on with a fresh load
  assert.ok(Math.abs(zrk.version() - 2.1) < 1e-6);
  zrk.unload();
});

test('the package names the Node.js versions it is tested on', () => {
  const { engines } = require(path.join(bindingDir, 'package.json'));
  const lowest = Number(/^>=(\d+)$/.exec(engines.node)[1]);
  assert.ok(Number(process.versions.node.split('.')[0]) >= lowest, `node ${process.version} against ${engines.node}`);
});
