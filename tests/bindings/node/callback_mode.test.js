// The Node.js binding's callback mode on Linux: the driver calls from its
// own thread, koffi brings each call to the event loop. A process of its
// own: the queue mode, once selected, stays while the driver is loaded.
'use strict';

const test = require('node:test');
const assert = require('node:assert');

const { binding: { Zarnik }, SIM } = require('./simulator.js');
const WANTED = 15360; // a second at the line rate

test('the callback gets the stream in order, and a command answers beside it', async () => {
  SIM.Reset();
  SIM.LogIdlePolls(0);
  SIM.AddDevice('ZRK-8 USB demo unit');
  const zrk = new Zarnik({ folder: process.env.ZRK_DRIVER_DIR });
  const frames = [];
  let enough;
  const done = new Promise((resolve) => { enough = resolve; });
  assert.strictEqual(zrk.open({
    onSample: (channel, value) => {
      frames.push(((value + 0.5) / 2) * 8 + channel - 1); // the sequence wave's frame number
      if (frames.length === WANTED) enough();
    },
  }), 1);
  SIM.StreamStart(1, WANTED, 0xff, 0, 0);
  const timer = setTimeout(() => enough(), 10000);
  await done;
  clearTimeout(timer);
  assert.ok(frames.length >= WANTED, `${frames.length} of ${WANTED} samples within 10 s`);
  zrk.commandMode();
  assert.strictEqual(zrk.read('GAIN'), 2);
  zrk.execute('RST');
  // The driver's thread ends while callbacks still wait for the event
  // loop: closing must neither hang nor leave one running after it.
  const deadline = setTimeout(() => assert.fail('unloadAsync() still waits after 10 s'), 10000);
  await zrk.unloadAsync();
  clearTimeout(deadline);
  const count = frames.length;
  await new Promise((resolve) => setTimeout(resolve, 50));
  assert.strictEqual(frames.length, count, 'a callback after unloadAsync()');
  for (let i = 1; i < WANTED; i++) assert.strictEqual(frames[i], frames[i - 1] + 1, `stream broken at sample ${i}`);
});
