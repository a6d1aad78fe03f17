// DriverState: the driver's process-wide record. It is small on purpose:
// the module, the D2XX library, the host's selections, the unload's stop,
// and the current run - what one OPENPORT started and CLOSEPORT ends. The
// run's threads, windows and sink live with the sink that owns them.
// Every field that one thread writes while others poll it is an atomic, so
// the reader, the event thread and the host threads see changes without a
// lock.
#pragma once

#include <atomic>
#include <cstdint>

#include "include/zarnik.h"
#include "platform/platform.h"

constexpr int MAX_DEVICES = 4;

// The operations of the run's sink (sinks/sink_ops.h).
struct SinkOps;
// A thread of the run (platform/background.h).
struct BackgroundTask;

// How samples reach the host during a run: chosen from the selections
// (SETCROSSTHREADCALLBACK, SETQUEUEMODE) when a host's OPENPORT starts the
// run, and kept by a reopen after a device change.
enum DeliveryMode : int { DELIVER_CALLER_THREAD = 0, DELIVER_CROSS_THREAD = 1, DELIVER_QUEUE = 2 };

// Where the current run is. Its devices and its sink come and go apart: a
// host's OPENPORT starts the devices before the sink, a reopen after a
// device change closes and starts the devices while the sink goes on, and
// the end closes the devices before it ends the sink.
enum RunPhase : int {
  RUN_ENDED = 0,     // neither devices nor a sink
  RUN_DEVICES_OPEN,  // devices started (or starting), no sink
  RUN_DELIVERING,    // devices started and the sink delivering
  RUN_REOPENING,     // the sink goes on without its devices
};

// The current run: what a host's OPENPORT starts and CLOSEPORT (or the next
// OPENPORT) ends. Its devices are reopened in place after a device change
// (the run goes on, in its mode).
struct Run {
  std::atomic<int> mode;
  // The sink of the mode, chosen with it; null before the first run.
  std::atomic<const SinkOps *> sink;
  std::atomic<int> phase;
  // The devices whose links the run reads, bit k-1 for device k: those of
  // the selection (device 1 alone in the callback modes) whose start-up
  // succeeded.
  std::atomic<std::uint32_t> streamDevices;
  // The devices the run was asked to read: a device change that lists more
  // devices than were there reopens while one of these is missing.
  std::atomic<std::uint32_t> wantedDevices;
  // Devices 1..deviceCount have links (ports/device_link.h).
  std::atomic<std::int32_t> deviceCount;
  // Every close of the devices begins a new delivery session; a sample
  // read in an older one never reaches the host.
  std::atomic<std::uint32_t> deliverySession;
  // The run's threads, started and ended by its sink under the API lock
  // (null when not running): the one that reads the devices (the queue
  // mode's reader, Linux's driver thread), the window's helper (the
  // default mode's watcher, the cross-thread mode's event thread), and
  // the queue mode's watch of device changes (Windows' event thread).
  BackgroundTask *reader;
  BackgroundTask *windowThread;
  BackgroundTask *deviceWatch;
};

// The device links the run reads: device 1 alone, unless the host selects
// others for the queue mode.
constexpr std::uint32_t DEFAULT_STREAM_DEVICES = 1u;
constexpr std::uint32_t ALL_STREAM_DEVICES = (1u << MAX_DEVICES) - 1;

// The phase as its two halves. The changes are made under the API lock
// (the load's and the unload's aside); the readers are the run's threads.
inline bool sinkStarted(const Run &run) {
  const int phase = run.phase.load();
  return phase == RUN_DELIVERING || phase == RUN_REOPENING;
}
inline bool devicesOpen(const Run &run) {
  const int phase = run.phase.load();
  return phase == RUN_DEVICES_OPEN || phase == RUN_DELIVERING;
}
inline bool runDelivers(const Run &run) { return run.phase.load() == RUN_DELIVERING; }
inline std::uint32_t missingStreamDevices(const Run &run) { return run.wantedDevices.load() & ~run.streamDevices.load(); }
void markDevicesOpen(Run &run, bool open);
// True when the sink had been started (and so this call ends it).
bool markSinkStarted(Run &run, bool started);

struct DriverState {
  ModuleHandle moduleHandle;
  LibraryHandle d2xxLibrary;
  // The host's selections; a host's OPENPORT takes the mode from them.
  std::atomic<SampleCallback> hostCallback;
  std::atomic<bool> crossThreadMode;
  std::atomic<bool> queueMode;
  // SETSTREAMDEVICES: the devices the queue mode reads, bit k-1 for k.
  std::atomic<std::uint32_t> streamSelection;
  // Set by the unload, never cleared: nothing starts once it is set.
  std::atomic<bool> stopRequested;
  Run run;
};

extern DriverState g;
