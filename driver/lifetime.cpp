// The load and unload sequences of the driver, run by each system's entry
// (driver/win32/dllmain.cpp, driver/posix/entry.cpp).
#include "driver/lifetime.h"

#include "core/api_lock.h"
#include "core/state.h"
#include "d2xx/d2xx.h"
#include "driver/session.h"
#include "events/device_watch.h"
#include "platform/address_wait.h"
#include "platform/background.h"
#include "platform/platform.h"
#include "platform/trace.h"
#include "ports/ports.h"
#include "ports/slots.h"
#include "sinks/sinks.h"

namespace {

// How long the unload waits, in all, for a run the host left open to end
// (its threads, the window procedures and READSAMPLES to leave the
// driver's code): long enough for a reopen that is finishing (up to four
// command exchanges of 800 ms).
constexpr unsigned UNLOAD_BUDGET_MS = 8000;

// Ends a run the host left open, as CLOSEPORT would, and waits until the
// deadline for every thread to leave the driver's code: the run's
// threads, the device watches, host threads inside READSAMPLES. False when
// one is still inside; a later call waits for it again.
bool leaveDriverBefore(std::uint64_t deadline) {
  bool settled = endRunBefore(deadline);
  settled = teardownDeviceWatches(deadline) && settled;
  const std::uint64_t now = monotonicMs();
  return releaseSampleQueue(now >= deadline ? 0 : static_cast<unsigned>(deadline - now)) && settled;
}

}  // namespace

void loadSequence(ModuleHandle module) {
  g.moduleHandle = module;
  openTrace();
  initLinks();
  initApiLock();
  g.d2xxLibrary = d2xx::bind();
  g.crossThreadMode.store(false);
  g.queueMode.store(false);
  g.run.mode.store(DELIVER_CALLER_THREAD);
  g.run.phase.store(RUN_ENDED);
  g.run.streamDevices.store(DEFAULT_STREAM_DEVICES);
  g.streamSelection.store(DEFAULT_STREAM_DEVICES);
  prepareAddressWait();
  initSession();
  g.stopRequested.store(false);
}

// After CLOSEPORT nothing of the driver runs any more, and the unload
// waits for nothing: it only releases what the process still holds. A run
// the host left open is ended first, as CLOSEPORT would. At process exit
// (reserved non-null) the system has already ended every other thread,
// perhaps inside a lock of D2XX or of the system's device notifications,
// and it closes the device handles and windows itself. So nothing is
// waited for, slept or called there: the table is only emptied.
void unloadSequence(bool processExit) {
  TRACE("unload%s", processExit ? " at process exit" : "");
  g.stopRequested.store(true);
  if (processExit) {
    // A thread the system ended may hold the trace's lock.
    traceOn.store(false);
    closePortAtExit();
    return;
  }
  // A host thread still inside READSAMPLES is woken and leaves now.
  stopQueueDelivery();
  if (!leaveDriverBefore(monotonicMs() + UNLOAD_BUDGET_MS)) {
    // A thread still runs the driver's code after the budget (a host
    // callback that does not return, a reopen stuck in D2XX): unmapping the
    // module would crash it as soon as it goes on. So the module stays
    // mapped for the rest of the process, and with it D2XX and the pool
    // that the thread still uses. Where the system unmaps it anyway once
    // the unload returns, the unload waits for the thread instead.
    if (keepModuleMappedAfterUnload(g.moduleHandle)) {
      TRACE("unload: a thread is still inside the driver; the module stays mapped");
      return;
    }
    TRACE("unload: a thread is still inside the driver; waiting for it to leave");
    while (!leaveDriverBefore(monotonicMs() + UNLOAD_BUDGET_MS)) {
    }
    TRACE("unload: the thread has left the driver");
  }
  closeBackgroundPool();
  d2xx::unbind(g.d2xxLibrary);
  g.d2xxLibrary = nullptr;
  TRACE("unloaded");
  closeTrace();
}
