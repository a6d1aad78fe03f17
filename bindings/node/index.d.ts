// Types of the zarnik package (zarnik.js): the ZRK driver through koffi.
import * as koffi from 'koffi';

export { koffi };

/** Zarnik64.dll or Zarnik32.dll by node's bitness on Windows, libzarnik.so on Linux. */
export function driverName(): 'Zarnik64.dll' | 'Zarnik32.dll' | 'libzarnik.so';

/** The driver's sample callback: channel 1..8 and the calibrated value. */
export type SampleCallback = (channel: number, value: number) => void;

/** Every export of the driver, bound (intptr_t results as numbers). */
export interface DriverExports {
  lib: koffi.LibraryHandle;
  CLOSEPORT: koffi.KoffiFunc<() => number>;
  COMMANDMODE: koffi.KoffiFunc<() => number>;
  CONFIGCAL: koffi.KoffiFunc<() => number>;
  DEVICECOUNT: koffi.KoffiFunc<() => number>;
  EXECUTECOMMAND: koffi.KoffiFunc<(command: string) => number>;
  /** callback: from registerSampleCallback, or null. */
  INITIALISE: koffi.KoffiFunc<(callback: bigint | null) => number>;
  OPENPORT: koffi.KoffiFunc<() => number>;
  /** value: a one-element array that receives the number, e.g. [0]. */
  READCOMMAND: koffi.KoffiFunc<(command: string, value: number[]) => number>;
  SETCROSSTHREADCALLBACK: koffi.KoffiFunc<() => number>;
  VERSION: koffi.KoffiFunc<() => number>;
  WRITECOMMAND: koffi.KoffiFunc<(command: string, value: number) => number>;
  SETQUEUEMODE: koffi.KoffiFunc<(capacity: number) => number>;
  /** channels and values: of at least max elements, filled in place. */
  READSAMPLES: koffi.KoffiFunc<(channels: Int32Array, values: Float32Array, max: number, timeoutMs: number) => number>;
  LOSTSAMPLES: koffi.KoffiFunc<() => number>;
  RESULTTEXT: koffi.KoffiFunc<(code: number) => string>;
  SETSTREAMDEVICES: koffi.KoffiFunc<(mask: number) => number>;
  /** value: a one-element array that receives the number, e.g. [0]. */
  READCOMMANDTO: koffi.KoffiFunc<(device: number, command: string, value: number[]) => number>;
  WRITECOMMANDTO: koffi.KoffiFunc<(device: number, command: string, value: number) => number>;
  EXECUTECOMMANDTO: koffi.KoffiFunc<(device: number, command: string) => number>;
  /** serial and description: Buffers (or Uint8Arrays) that receive NUL-terminated 8-bit text. */
  DEVICEINFO: koffi.KoffiFunc<(device: number, serial: Uint8Array, serialSize: number, description: Uint8Array,
    descriptionSize: number) => number>;
  /** The arrays: of at least max elements, filled in place; devices, counts and times may be null. */
  READBLOCK: koffi.KoffiFunc<(devices: Int32Array | null, channels: Int32Array, values: Float32Array,
    counts: BigInt64Array | null, times: Float64Array | null, max: number, timeoutMs: number) => number>;
  DRIVERCLOCK: koffi.KoffiFunc<() => number>;
  INSERTMARKER: koffi.KoffiFunc<(code: number) => number>;
}

/** The kind of an event (the value of an entry whose channel is 0), as the header's ZRK_EVENT_*. */
export const EventKind: {
  /** A host's marker (insertMarker); count: the code; device 0. */
  readonly MARKER: 1;
  /** A full queue dropped frames of the device here; count: how many. */
  readonly GAP: 2;
  /** The device went away (unplugged, or it stopped answering). */
  readonly REMOVED: 3;
  /** The device was opened and started up again; its counts begin again at 0. */
  readonly REOPENED: 4;
  /** A command mode's purge dropped frames that waited; count: how many, as far as the driver knows. */
  readonly PURGE: 5;
};

/**
 * Loads the driver from `folder` (the driver's folder, or the SDK's top,
 * whose x64 or x86 folder, lib on Linux, then holds it) with every export
 * bound; on Windows the folder is added with AddDllDirectory, for a copy
 * of ftd2xx.dll beside the driver.
 */
export function loadDriver(folder: string): DriverExports;

/** Keeps a function callable from the driver's threads until koffi.unregister. */
export function registerSampleCallback(fn: SampleCallback): bigint;

/** A driver result below 0. */
export class ZarnikError extends Error {
  constructor(what: string, code: number, text: string);
  name: 'ZarnikError';
  /** The export that failed: 'OPENPORT', 'READCOMMAND', ... */
  call: string;
  /** The driver's result, below 0. */
  code: number;
  /** RESULTTEXT(code): the driver's words for it. */
  text: string;
}

/** Samples from the queue, oldest first; views of `count` elements. */
export interface SampleBlock {
  /** Channel 1..8 of each sample. */
  channels: Int32Array;
  /** The calibrated value of each sample. */
  values: Float32Array;
  count: number;
}

/**
 * Entries from the queue (readBlock), samples and events of every
 * streaming device, oldest first; views of `count` elements. An entry
 * whose channel is 0 is an event: its value is the kind (EventKind), its
 * count the argument, its time when it happened, its device the device
 * (0 for a marker).
 */
export interface EntryBlock {
  /** The device of each entry, 1..4 (0 for a marker). */
  devices: Int32Array;
  /** Channel 1..8 of a sample; 0 for an event. */
  channels: Int32Array;
  /** A sample's calibrated value; an event's kind. */
  values: Float32Array;
  /** A sample's frame number in its device's stream since that device's start-up (0, 1, 2, ...); an event's argument. */
  counts: BigInt64Array;
  /** When the device sent the frame (an event: when it happened), in seconds on the driver's clock (driverClock()). */
  times: Float64Array;
  count: number;
}

/** An open device as deviceInfo() tells it. */
export interface DeviceInfo {
  /** The bridge's serial number, as D2XX reported it at open(). */
  serial: string;
  /** The bridge's description, as D2XX reported it at open(). */
  description: string;
  /** Whether the device streams in this run. */
  streaming: boolean;
}

export interface OpenOptions {
  /** A queue capacity (0: the driver's default): the queue mode. */
  queue?: number;
  /** Called on the event loop for each sample: the cross-thread mode. */
  onSample?: SampleCallback;
}

export interface BlockOptions {
  /** Samples a block holds at most (4096). */
  max?: number;
  /** How long one read waits for the first sample, in ms (100). */
  timeoutMs?: number;
}

/** The driver with its results checked: a result below 0 throws a ZarnikError. */
export class Zarnik {
  /** folder: where the driver is (or the SDK's top). */
  constructor(options: { folder: string });
  /** Every export, bound. */
  readonly api: DriverExports;
  /** The driver's version, 2.1. */
  version(): number;
  /** Selects a mode and opens the devices; the device count. */
  open(options?: OpenOptions): number;
  /** Up to max samples, waiting up to timeoutMs for the first; blocks the event loop meanwhile. */
  readSamples(max?: number, timeoutMs?: number): SampleBlock;
  /** readSamples on a worker thread: the event loop runs while it waits. One read at a time. */
  readSamplesAsync(max?: number, timeoutMs?: number): Promise<SampleBlock>;
  /** The queue as blocks that are never empty, until close() (or a break). */
  blocks(options?: BlockOptions): AsyncGenerator<SampleBlock, void, undefined>;
  /** Up to max entries of every streaming device, waiting up to timeoutMs for the first; blocks the event loop meanwhile. */
  readBlock(max?: number, timeoutMs?: number): EntryBlock;
  /** readBlock on a worker thread: the event loop runs while it waits. One read at a time. */
  readBlockAsync(max?: number, timeoutMs?: number): Promise<EntryBlock>;
  /** Samples a full queue dropped since the last call. */
  lostSamples(): number;
  /** The driver's clock now, in seconds: the clock of readBlock()'s times. */
  driverClock(): number;
  /** Queues a marker event with `code` as its argument, timed now (the queue mode). */
  insertMarker(code: number): void;
  /** The devices (1..4) the queue mode reads from the next open() on; device 1 alone until called. */
  setStreamDevices(devices: Iterable<number>): void;
  /** An open device's serial number, description and whether it streams. */
  deviceInfo(device: number): DeviceInfo;
  /** Device 1 into command mode; the stream stops until execute('RST'). */
  commandMode(): void;
  /** Device 1's value of `name` (sends "name?"). */
  read(name: string): number;
  /** Sets device 1's `name` to `value`. */
  write(name: string, value: number): void;
  /** Sends a command to device 1; 'RST' restarts the stream. */
  execute(text: string): void;
  /** Reads device 1's calibration again, after GAIN or OFFS changed. */
  configCal(): void;
  /** Device `device`'s (1..4) value of `name` (sends "name?"). */
  readTo(device: number, name: string): number;
  /** Sets device `device`'s `name` to `value`. */
  writeTo(device: number, name: string, value: number): void;
  /** Sends a command to device `device`; '' puts it into command mode, 'RST' starts its stream. */
  executeTo(device: number, text: string): void;
  /** Ends delivery (CLOSEPORT); a waiting read returns. */
  close(): void;
  /** close(), then unloads the driver (once reads on worker threads are out). */
  unload(): void;
  /** close() with CLOSEPORT on a worker thread: for the callback mode. */
  closeAsync(): Promise<void>;
  /** closeAsync(), then unloads the driver. */
  unloadAsync(): Promise<void>;
}
