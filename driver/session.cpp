#include "driver/session.h"

#include "core/api_lock.h"
#include "platform/background.h"
#include "core/state.h"
#include "platform/platform.h"
#include "platform/trace.h"
#include "events/device_watch.h"
#include "ports/ports.h"
#include "protocol/commands.h"
#include "ports/slots.h"
#include "sinks/queue_sink.h"
#include "sinks/sinks.h"

namespace {

DeliveryMode selectedMode() {
  if (g.queueMode.load()) return DELIVER_QUEUE;
  return g.crossThreadMode.load() ? DELIVER_CROSS_THREAD : DELIVER_CALLER_THREAD;
}

// The devices a run of the mode reads: the callback has no device
// argument, so the callback modes read device 1 alone.
std::uint32_t selectedStreamDevices(DeliveryMode mode) {
  return mode == DELIVER_QUEUE ? g.streamSelection.load() : DEFAULT_STREAM_DEVICES;
}

// Command mode, the device's own calibration, then "RST", which starts its
// stream: its frames count from 0 from here on.
bool startUpDevice(DeviceLink &link) {
  if (!linkHandle(link)) return false;
  commandMode(link);
  if (configCal(link) != 0) return false;
  link.startups.fetch_add(1);
  executeCommand(link, u"RST");
  return true;
}

// Device 1 is always started up (OPENPORT's result is about it), the
// other selected devices as well; a selected device whose start-up failed
// is left out of the run and the others stream.
std::int32_t startupSequence(std::uint32_t selected) {
  if (g.stopRequested.load()) return OPEN_CALIBRATION_FAILED;
  markDevicesOpen(g.run, true);
  g.run.streamDevices.store(0);
  if (!startUpDevice(deviceLink(1))) return OPEN_CALIBRATION_FAILED;
  std::uint32_t streaming = selected & 1u;
  for (int device = 2; device <= g.run.deviceCount.load() && device <= MAX_DEVICES; ++device) {
    const std::uint32_t bit = 1u << (device - 1);
    if (!(selected & bit)) continue;
    if (startUpDevice(deviceLink(device)))
      streaming |= bit;
    else
      TRACE("device %d: start-up failed, left out of the run", device);
  }
  g.run.streamDevices.store(streaming);
  return OPEN_OK;
}

// Nothing is opened once the unload has begun: a reopen that a device
// change began just before the unload must not undo it.
std::int32_t openDevices(std::uint32_t selected) {
  if (g.stopRequested.load()) return OPEN_CALIBRATION_FAILED;
  const std::int32_t scanned = scanPorts();
  if (scanned != OPEN_OK) return scanned;
  return startupSequence(selected);
}

// The queue's events of a device change: every device the run streamed
// that went away, then every device that streams again.
void queueDeviceEvents(std::uint32_t devices, int kind) {
  if (g.run.mode.load() != DELIVER_QUEUE) return;
  const double now = monotonicSeconds();
  for (int device = 1; device <= MAX_DEVICES; ++device)
    if (devices & (1u << (device - 1))) queueStreamEvent({device, 0, static_cast<float>(kind), 0, now});
}

// The streamed devices (and device 1) that no longer answer a queue-status
// query.
std::uint32_t devicesGone() {
  std::uint32_t gone = 0;
  const std::uint32_t watched = g.run.streamDevices.load() | 1u;
  for (int device = 1; device <= MAX_DEVICES; ++device) {
    const std::uint32_t bit = 1u << (device - 1);
    if ((watched & bit) && !deviceAnswers(deviceLink(device))) gone |= bit;
  }
  return gone;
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
  } else if (const std::uint32_t gone = devicesGone(); !gone) {
    if (!missingStreamDevices(g.run) || !moreDevicesListed()) {
      TRACE("device change: the devices answer");
      return true;
    }
    TRACE("device change: a device came while device(s) %#x were missing, reopening", missingStreamDevices(g.run));
  } else {
    TRACE("device change: device(s) %#x gone, reopening", gone);
    queueDeviceEvents(gone & g.run.streamDevices.load(), ZRK_EVENT_REMOVED);
  }
  const std::int32_t result = openDevices(g.run.wantedDevices.load());
  if (result == OPEN_OK) queueDeviceEvents(g.run.streamDevices.load(), ZRK_EVENT_REOPENED);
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
  const DeliveryMode mode = selectedMode();
  g.run.wantedDevices.store(selectedStreamDevices(mode));
  const std::int32_t result = openDevices(g.run.wantedDevices.load());
  if (result != OPEN_OK) return result;
  // The callback modes deliver through a window: without it nothing would
  // ever arrive. The queue needs none; its window only follows device
  // changes.
  if (!startSink(mode)) {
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
