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

// How samples reach the host during a run: chosen from the selections
// (SETCROSSTHREADCALLBACK, SETQUEUEMODE) when a host's OPENPORT starts the
// run, and kept by a reopen after a device change.
enum DeliveryMode : int { DELIVER_CALLER_THREAD = 0, DELIVER_CROSS_THREAD = 1, DELIVER_QUEUE = 2 };

// The current run. Its devices are reopened in place after a device change
// (the run goes on); a host's OPENPORT ends it and starts the next.
struct RunState {
  std::atomic<int> mode;
  // Between a host's OPENPORT that started the sink and the CLOSEPORT (or
  // the next OPENPORT) that ends it.
  std::atomic<bool> active;
  std::atomic<bool> portsOpen;
  // Devices 1..deviceCount have links (ports/device_link.h).
  std::atomic<std::int32_t> deviceCount;
  // Every close of the devices begins a new delivery session; a sample
  // read in an older one never reaches the host.
  std::atomic<std::uint32_t> deliverySession;
};

struct DriverState {
  ModuleHandle moduleHandle;
  LibraryHandle d2xxLibrary;
  // The host's selections; a host's OPENPORT takes the mode from them.
  std::atomic<SampleCallback> hostCallback;
  std::atomic<bool> crossThreadMode;
  std::atomic<bool> queueMode;
  // Set by the unload, never cleared: nothing starts once it is set.
  std::atomic<bool> stopRequested;
  RunState run;
};

extern DriverState g;
