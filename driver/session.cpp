#include "driver/session.h"

#include "core/api_lock.h"
#include "platform/background.h"
#include "core/state.h"
#include "platform/platform.h"
#include "platform/trace.h"
#include "events/device_watch.h"
#include "ports/ports.h"
#include "protocol/commands.h"
#include "sinks/sinks.h"

namespace {

std::int32_t startupSequence() {
  if (g.stopRequested.load()) return OPEN_CALIBRATION_FAILED;
  markDevicesOpen(g.run, true);
  commandMode(deviceLink(1));
  if (configCal(deviceLink(1)) != 0) return OPEN_CALIBRATION_FAILED;
  executeCommand(deviceLink(1), u"RST");
  return OPEN_OK;
}

// Nothing is opened once the unload has begun: a reopen that a device
// change began just before the unload must not undo it.
std::int32_t openDevices() {
  if (g.stopRequested.load()) return OPEN_CALIBRATION_FAILED;
  const std::int32_t scanned = scanPorts();
  if (scanned != OPEN_OK) return scanned;
  return startupSequence();
}

// A reopen that found devices but did not bring device 1 up (its
// calibration went unanswered, a query failed) leaves it in command mode,
// silent, while it answers the alive check: nothing else would ever reopen
// it. Its start-up is owed until a reopen brings it through or the run
// ends. Read and written under the API lock.
bool startupOwed = false;

// Runs on the run's window thread (Linux: its reading thread) with the API
// lock held. Windows announces every device change in the system; only one
// that took device 1 away (it no longer answers a queue-status query)
// reopens, or an owed start-up. The run goes on in its mode: a replug never
// moves the callbacks to another thread or into the queue. False while a
// start-up is owed: the caller runs this again REOPEN_RETRY_MS later.
bool reopenAfterDeviceChange() {
  if (startupOwed) {
    TRACE("reopen: trying again after a failed start-up");
  } else if (deviceAnswers(deviceLink(1))) {
    TRACE("device change: device 1 answers");
    return true;
  } else {
    TRACE("device change: device 1 gone, reopening");
  }
  const std::int32_t result = openDevices();
  // Without any device the next device change (Linux: the next look)
  // reopens.
  startupOwed = result != OPEN_OK && g.run.deviceCount.load() > 0;
  if (startupOwed)
    TRACE("reopen -> %d, %d device(s); trying again in %u ms", result, g.run.deviceCount.load(), REOPEN_RETRY_MS);
  else
    TRACE("reopen -> %d, %d device(s)", result, g.run.deviceCount.load());
  wakeSink();
  return !startupOwed;
}

DeliveryMode selectedMode() {
  if (g.queueMode.load()) return DELIVER_QUEUE;
  return g.crossThreadMode.load() ? DELIVER_CROSS_THREAD : DELIVER_CALLER_THREAD;
}

// The caller holds the API lock.
std::int32_t endRunLocked() {
  startupOwed = false;
  const std::int32_t result = closePort();
  endQueueWaits();
  endSink();
  return result;
}

// A thread that did not return by the deadline is still in a callback:
// waiting out callbacks once more would only double the wait.
bool waitForEndedRun(std::uint64_t deadline) {
  bool stuck = false;
  const bool ended = reapBackground(deadline, &stuck);
  if (stuck) {
    TRACE("a thread of the ended run did not return in time");
    keepModuleForStuckThread(g.moduleHandle);
  } else {
    waitOutCallbacks();
  }
  return ended;
}

}  // namespace

void initSession() { setDeviceChangeHandler(reopenAfterDeviceChange); }

std::int32_t hostOpenPort() {
  {
    ApiLock lock;
    endRunLocked();
  }
  waitForEndedRun(monotonicMs() + CALLBACK_RETURN_MS);
  ApiLock lock;
  // Another thread's OPENPORT may have started a run meanwhile.
  endSink();
  const std::int32_t result = openDevices();
  if (result != OPEN_OK) return result;
  // The callback modes deliver through a window: without it nothing would
  // ever arrive. The queue needs none; its window only follows device
  // changes.
  if (!startSink(selectedMode())) {
    endSink();
    return OPEN_CALIBRATION_FAILED;
  }
  return OPEN_OK;
}

std::int32_t hostClosePort() {
  std::int32_t result = 0;
  {
    ApiLock lock;
    result = endRunLocked();
  }
  waitForEndedRun(monotonicMs() + CALLBACK_RETURN_MS);
  return result;
}

bool endRunBefore(std::uint64_t deadline) {
  if (!lockApiBefore(deadline)) return false;
  endRunLocked();
  unlockApi();
  return waitForEndedRun(deadline);
}
