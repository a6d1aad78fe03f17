// The SDK's Node.js package as installed by npm, against the simulator's
// demo scenario: the queue mode through the Zarnik class, its block read
// with a marker and DEVICEINFO, its reads on
// koffi's worker threads (blocks(), a wait that leaves timers running), a
// refused command as a ZarnikError, then the cross-thread mode with a callback,
// the driver found from the SDK's top folder.
//
//   node node_binding_host.js FOLDER SDK   (the driver and the simulator in
//                                           FOLDER, and in SDK's x64 or x86)
'use strict';

const { EventKind, Zarnik, ZarnikError } = require('zarnik');

const [folder, sdk] = process.argv.slice(2);
function fail(text) {
  console.log(text);
  process.exit(1);
}
const sleep = (ms) => new Promise((done) => setTimeout(done, ms));

async function main() {
  let zrk = new Zarnik({ folder });
  const version = zrk.version();
  if (Math.abs(version - 2.1) > 1e-6) fail(`VERSION ${version}`);
  const devices = zrk.open({ queue: 0 });
  console.log(`driver ${version.toFixed(1)}, ${devices} devices`);
  if (devices !== 2) fail('not the demo scenario\'s two devices');

  zrk.commandMode();
  const gain = zrk.read('GAIN');
  const firmware = zrk.read('FWVER');
  console.log(`GAIN ${gain}, FWVER ${firmware.toFixed(1)}`);
  if (gain !== 10 || Math.abs(firmware - 4.2) > 1e-6) fail('wrong values read');
  // 27 characters do not fit the device's request field: -200 with its text.
  let refused = null;
  try {
    zrk.execute('X'.repeat(27));
  } catch (e) {
    refused = e;
  }
  if (!(refused instanceof ZarnikError) || refused.code !== -200 || refused.text !== zrk.api.RESULTTEXT(-200))
    fail(`an over-long command gave ${refused}`);
  console.log(`refused: ${refused.message}`);
  zrk.execute('RST');

  let taken = 0;
  const start = Date.now();
  while (taken < 500 && Date.now() - start < 10000) {
    const { channels, values, count } = zrk.readSamples(1024, 100);
    for (let i = 0; i < count; ++i) {
      if (channels[i] < 1 || channels[i] > 8 || !Number.isFinite(values[i])) fail(`sample ${channels[i]} ${values[i]}`);
    }
    taken += count;
  }
  console.log(`queue: ${taken} samples, ${zrk.lostSamples()} lost`);
  if (taken < 500) fail('too few samples from the queue');

  // The block read and the calls of several devices, through the
  // prototypes of this bitness (stdcall on 32-bit): entries with their
  // devices, counts and times, a marker among them, what device 2 is.
  zrk.insertMarker(3);
  let marker = null;
  let entries = 0;
  const blockStart = Date.now();
  while (!marker && Date.now() - blockStart < 5000) {
    const { devices, channels, values, counts, times, count } = zrk.readBlock(1024, 100);
    for (let i = 0; i < count; ++i) {
      if (channels[i] === 0 && values[i] === EventKind.MARKER) marker = { device: devices[i], code: counts[i], at: times[i] };
      else if (devices[i] !== 1 || channels[i] < 1 || channels[i] > 8 || typeof counts[i] !== 'bigint') fail(`entry ${i}`);
    }
    entries += count;
  }
  if (!marker || marker.device !== 0 || marker.code !== 3n || !(marker.at <= zrk.driverClock())) fail('no marker 3');
  const second = zrk.deviceInfo(2);
  console.log(`block: ${entries} entries, marker at ${marker.at.toFixed(3)} s, device 2 ${second.serial} streaming ${second.streaming}`);
  if (second.streaming || !second.description.startsWith('ZRK')) fail('device 2 is not the demo\'s second device');

  // The reads on koffi's worker threads: blocks() until 500 samples, then
  // a wait of a silent device (command mode) while timers run.
  let blocks = 0;
  taken = 0;
  for await (const { channels, count } of zrk.blocks({ max: 1024, timeoutMs: 100 })) {
    if (count < 1 || channels[0] < 1 || channels[0] > 8) fail(`a block of ${count}, channel ${channels[0]}`);
    blocks += 1;
    taken += count;
    if (taken >= 500 || Date.now() - start > 20000) break;
  }
  if (taken < 500) fail('too few samples from blocks()');
  zrk.commandMode();
  while (zrk.readSamples(65536, 0).count > 0);
  let ticks = 0;
  const timer = setInterval(() => { ticks += 1; }, 10);
  const waited = await zrk.readSamplesAsync(16, 1000);
  clearInterval(timer);
  console.log(`async: ${blocks} blocks of ${taken} samples, ${ticks} ticks while a read waited`);
  if (waited.count !== 0 || ticks < 10) fail('the async read held the event loop');
  zrk.execute('RST');
  zrk.unload();

  // A fresh load: the cross-thread mode, the callback kept by the class.
  zrk = new Zarnik({ folder: sdk });
  let called = 0;
  zrk.open({ onSample: () => { called += 1; } });
  for (let waited = 0; called < 100 && waited < 10000; waited += 50) await sleep(50);
  zrk.close();
  await sleep(100);  // a sample parked on its way to this thread
  console.log(`callback: ${called} samples`);
  if (called < 100) fail('too few samples through the callback');
  zrk.unload();
  console.log('binding ok');
}

main().catch((e) => fail(`failed: ${e.stack}`));
