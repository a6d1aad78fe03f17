// The Node.js binding on Linux against libzarnik.so and the simulator's
// libftd2xx.so (on LD_LIBRARY_PATH, where the driver finds it too): a
// second of line-rate samples in stream order, commands whose whole text
// reaches the device, errors with the driver's text.
'use strict';

const test = require('node:test');
const assert = require('node:assert');

const { binding: { driverName, Zarnik, ZarnikError }, SIM, setting: settingOf } = require('./simulator.js');
const LINE_RATE = 15360; // frames/s

const setting = (name) => settingOf(1, name);

SIM.Reset();
SIM.LogIdlePolls(0);
SIM.AddDevice('ZRK-8 USB demo unit');
const zrk = new Zarnik({ folder: process.env.ZRK_DRIVER_DIR });
test.after(() => zrk.unload());

test('the Linux library opens the device in the queue mode', () => {
  assert.strictEqual(driverName(), 'libzarnik.so');
  assert.ok(Math.abs(zrk.version() - 2.1) < 1e-6);
  assert.strictEqual(zrk.open({ queue: 0 }), 1);
});

test('a second of line-rate samples, in stream order', () => {
  // The sequence wave: the k-th frame of channel c (cycling 1..8) carries
  // k, calibrated 2k - 0.5 (GAIN 2, OFFS 0.5): frame 8k + c - 1 overall.
  assert.strictEqual(SIM.StreamStart(1, LINE_RATE, 0xff, 0, 0), 0);
  let have = 0;
  let previous = -1;
  const end = Date.now() + 10000;
  while (have < LINE_RATE && Date.now() < end) {
    const { channels, values, count } = zrk.readSamples(4096, 100);
    for (let i = 0; i < count; i++) {
      const raw = (values[i] + 0.5) / 2;
      assert.ok(Number.isInteger(raw), `sample ${have + i}: ${values[i]} is not 2k - 0.5`);
      const frame = raw * 8 + channels[i] - 1;
      if (previous >= 0) assert.strictEqual(frame, previous + 1, `stream broken at sample ${have + i}`);
      previous = frame;
    }
    have += count;
  }
  assert.ok(have >= LINE_RATE, `${have} of ${LINE_RATE} samples within 10 s`);
  assert.strictEqual(zrk.lostSamples(), 0);
});

test('commands reach the device whole', () => {
  zrk.commandMode();
  assert.strictEqual(zrk.read('GAIN'), 2);
  for (const [name, value, stored] of [['LEVEL', 3.5, '3.5'], ['THRESHOLD', 0.25, '0.25'], ['BIAS', -2, '-2']]) {
    zrk.write(name, value);
    assert.strictEqual(setting(name), stored, name);
    assert.strictEqual(zrk.read(name), value, name);
  }
  zrk.execute('RST');
});

test('errors carry the driver\'s code and text', () => {
  zrk.commandMode();
  for (const [what, call, code] of [
    ['refused', () => zrk.execute('BOGUS'), -400],
    ['unknown setting', () => zrk.read('NOSUCHSETTING'), -400],
    ['too long', () => zrk.execute('X'.repeat(27)), -200],
  ]) {
    assert.throws(call, (e) => e instanceof ZarnikError && e.code === code &&
      e.text === zrk.api.RESULTTEXT(code) && e.message.includes(e.text), what);
  }
  zrk.execute('RST');
});
