// The Node.js binding's block read and the calls for several devices, on
// Linux: two devices streaming on clocks of their own, each entry with
// its device, frame count and send time as typed arrays, a marker among
// them, commands to device 2, and what each device is. A process of its
// own: the devices streamed are selected before the one open().
'use strict';

const test = require('node:test');
const assert = require('node:assert');
const fs = require('fs');
const path = require('path');

const { binding: { EventKind, Zarnik, ZarnikError }, SIM, setting } = require('./simulator.js');

const RATE = 2000; // frames/s per device

SIM.Reset();
SIM.LogIdlePolls(0);
for (const [device, ppm, offset] of [[1, 0, 0], [2, 80, 250]]) {
  SIM.AddDevice(`ZRK-8 USB unit ${device}`);
  SIM.SetClock(device, ppm, offset);
}
const zrk = new Zarnik({ folder: process.env.ZRK_DRIVER_DIR });
test.after(() => zrk.unload());

// Entries from readBlock() until each device gave `wanted` samples, as
// plain arrays (counts as numbers).
function collect(wanted, read = () => zrk.readBlock(4096, 100)) {
  const got = { devices: [], channels: [], values: [], counts: [], times: [] };
  const have = { 1: 0, 2: 0 };
  const end = Date.now() + 10000;
  while ((have[1] < wanted || have[2] < wanted) && Date.now() < end) {
    const block = read();
    for (let i = 0; i < block.count; i++) {
      for (const name of Object.keys(got)) got[name].push(Number(block[name][i]));
      if (block.channels[i] !== 0) have[block.devices[i]]++;
    }
  }
  assert.ok(have[1] >= wanted && have[2] >= wanted, `samples per device ${JSON.stringify(have)} of ${wanted}`);
  return got;
}

test('both selected devices open, stream and say what they are', () => {
  zrk.setStreamDevices([1, 2]);
  assert.strictEqual(zrk.open({ queue: 0 }), 2);
  for (const device of [1, 2]) {
    assert.deepStrictEqual(zrk.deviceInfo(device),
      { serial: `ZS00000${device}`, description: `ZRK-8 USB unit ${device}`, streaming: true });
  }
  assert.throws(() => zrk.deviceInfo(3), (e) => e instanceof ZarnikError && e.call === 'DEVICEINFO' && e.code === -200);
  assert.throws(() => zrk.setStreamDevices([5]), RangeError);
});

test('readBlock() gives typed arrays of devices, counts and send times', () => {
  for (const device of [1, 2]) assert.strictEqual(SIM.StreamStart(device, RATE, 0xff, 0, 0), 0);
  let first = null;
  const got = collect(RATE, () => {
    const block = zrk.readBlock(4096, 100);
    if (!first && block.count > 0) first = block;
    return block;
  });
  assert.ok(first.counts instanceof BigInt64Array && first.times instanceof Float64Array);
  assert.ok(first.devices instanceof Int32Array && first.channels instanceof Int32Array);
  assert.ok(first.values instanceof Float32Array && first.values.length === first.count);
  const clock = zrk.driverClock();
  assert.ok(Math.abs(clock - SIM.Now()) < 0.05, 'the driver\'s clock is not the simulator\'s');
  for (const device of [1, 2]) {
    // Counts number the frames since the device's start-up, which came
    // before its stream: 0, 1, 2, ... as the simulator numbers them.
    let expected = 0;
    let previousTime = -Infinity;
    const errors = [];
    for (let i = 0; i < got.channels.length; i++) {
      if (got.devices[i] !== device || got.channels[i] === 0) continue;
      const count = got.counts[i];
      assert.strictEqual(count, expected, `device ${device}: count ${count} after ${expected - 1}`);
      expected++;
      // The sequence wave: frame 8k + c - 1 carries raw k, calibrated 2k - 0.5.
      assert.strictEqual(got.values[i], Math.floor(count / 8) * 2 - 0.5, `device ${device}, frame ${count}`);
      // Estimates, not stamps: a new fit may set a time a little before
      // the one it follows.
      assert.ok(got.times[i] > previousTime - 1e-3 && got.times[i] <= clock + 1e-3, `device ${device}, frame ${count}`);
      previousTime = got.times[i];
      const sent = [0];
      if (count % 50 === 0 && SIM.FrameSendTime(device, count, sent) === 0) errors.push(Math.abs(got.times[i] - sent[0]));
    }
    errors.sort((a, b) => a - b);
    const median = errors[Math.floor(errors.length / 2)];
    assert.ok(median < 1e-3, `device ${device}: times ${(median * 1e3).toFixed(3)} ms from the send times`);
  }
});

test('a marker comes among the entries, between the samples around the call', async () => {
  const before = zrk.driverClock();
  zrk.insertMarker(7);
  const after = zrk.driverClock();
  const got = collect(200, () => zrk.readBlock(4096, 100));
  const at = got.channels.findIndex((channel, i) => channel === 0 && got.values[i] === EventKind.MARKER);
  assert.ok(at >= 0, 'no marker');
  assert.deepStrictEqual([got.devices[at], got.counts[at]], [0, 7]);
  assert.ok(before <= got.times[at] && got.times[at] <= after);
  const block = await zrk.readBlockAsync(64, 1000);
  assert.ok(block.count > 0 && block.counts instanceof BigInt64Array);
});

test('commands reach device 2 alone, and a device not open is refused', () => {
  zrk.executeTo(2, '');
  zrk.writeTo(2, 'LEVEL', 3.5);
  assert.strictEqual(setting(2, 'LEVEL'), '3.5');
  assert.strictEqual(setting(1, 'LEVEL'), null);
  assert.strictEqual(zrk.readTo(2, 'LEVEL'), 3.5);
  zrk.executeTo(2, 'RST');
  assert.throws(() => zrk.executeTo(3, 'RST'),
    (e) => e instanceof ZarnikError && e.call === 'EXECUTECOMMANDTO' && e.code === -200 && e.message.startsWith('EXECUTECOMMANDTO 3 RST'));
});

test('the event kinds are the header\'s', () => {
  const header = fs.readFileSync(path.join(__dirname, '../../../include/zarnik.h'), 'latin1');
  const kinds = {};
  for (const [, name, value] of header.matchAll(/#define ZRK_EVENT_(\w+) (\d+)/g)) kinds[name] = Number(value);
  assert.deepStrictEqual({ ...EventKind }, kinds);
});
