// A host in TypeScript against the package's index.d.ts, compiled with
// --strict: the declarations take what the binding takes and refuse what
// it would not (each @ts-expect-error must meet an error), and the
// compiled host runs against the simulator, so every name it uses exists.
import { Zarnik, ZarnikError, SampleBlock, EntryBlock, DeviceInfo, EventKind, driverName, koffi } from 'zarnik';

declare const process: { env: Record<string, string | undefined>; exitCode?: number };
declare const console: { log(...values: unknown[]): void };

async function main(): Promise<void> {
  const sim = koffi.load(process.env.ZRK_SIM_LIBRARY ?? '');
  sim.func('void SIM_Reset()')();
  sim.func('int SIM_AddDevice(const char *description)')('ZRK-8 USB demo unit');
  const streamStart = sim.func('int SIM_StreamStart(int device, double fps, uint32_t mask, int wave, uint64_t max)');
  const zrk = new Zarnik({ folder: process.env.ZRK_DRIVER_DIR ?? '' });
  const name: 'Zarnik64.dll' | 'Zarnik32.dll' | 'libzarnik.so' = driverName();
  const devices: number = zrk.open({ queue: 0 });
  zrk.commandMode();
  const gain: number = zrk.read('GAIN');
  try {
    zrk.execute('BOGUS');
  } catch (e) {
    if (!(e instanceof ZarnikError) || e.call !== 'EXECUTECOMMAND' || e.code !== -400) throw e;
  }
  zrk.execute('RST');
  streamStart(1, 15360, 0xff, 0, 0);
  const first: SampleBlock = await zrk.readSamplesAsync(1024, 100);
  let samples = first.count;
  for await (const block of zrk.blocks({ max: 1024 })) {
    const channel: number = block.channels[0];
    if (channel < 1 || channel > 8) throw new Error(`channel ${channel}`);
    samples += block.count;
    if (samples >= 1000) break;
  }
  const entries: EntryBlock = await zrk.readBlockAsync(256, 100);
  const count: bigint = entries.counts[0];
  const sent: number = entries.times[0];
  const info: DeviceInfo = zrk.deviceInfo(1);
  zrk.insertMarker(EventKind.MARKER);
  if (entries.count < 1 || count < 0n || sent > zrk.driverClock() || !info.streaming) throw new Error('block read');
  await zrk.unloadAsync();
  console.log(`typed host: ${name}, ${devices} device, gain ${gain}, ${samples} samples`);
}

// Never called: only compiled.
export function refused(zrk: Zarnik, block: SampleBlock, entries: EntryBlock): void {
  // @ts-expect-error a setting's name is a text
  zrk.read(5);
  // @ts-expect-error open takes its mode as options
  zrk.open(0);
  // @ts-expect-error a block's values are floats of 32 bits
  const wrong: Float64Array = block.values;
  void wrong;
  // @ts-expect-error blocks() is an async iterator, not an array
  zrk.blocks().length;
  // @ts-expect-error frame counts are 64-bit integers
  const counts: Float64Array = entries.counts;
  void counts;
  // @ts-expect-error the devices to stream are numbers, not a mask of bits
  zrk.setStreamDevices(3);
  // @ts-expect-error the event kinds are constants
  EventKind.MARKER = 2;
}

main().catch((e: unknown) => {
  console.log(e);
  process.exitCode = 1;
});
