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
}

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
  /** Samples a full queue dropped since the last call. */
  lostSamples(): number;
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
  /** Ends delivery (CLOSEPORT); a waiting read returns. */
  close(): void;
  /** close(), then unloads the driver (once reads on worker threads are out). */
  unload(): void;
  /** close() with CLOSEPORT on a worker thread: for the callback mode. */
  closeAsync(): Promise<void>;
  /** closeAsync(), then unloads the driver. */
  unloadAsync(): Promise<void>;
}
