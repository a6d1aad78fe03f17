// Linux's answers to device_watch.h. D2XX for Linux has no notification of
// device changes and the driver has no window, so the thread that reads
// device 1 looks at it: a failed read at once, otherwise every 500 ms. A
// look is one queue-status query, under the slot's lease like a poll.
#include "events/device_watch.h"

#include <atomic>

#include "core/api_lock.h"
#include "core/state.h"
#include "platform/platform.h"
#include "ports/ports.h"

namespace {

constexpr std::uint64_t DEVICE_LOOK_MS = 500;

std::atomic<DeviceChangeHandler> deviceChangeHandler{nullptr};

bool runGoesOn(const BackgroundTask &task) {
  return !task.stop.load() && !g.stopRequested.load() && g.run.active.load();
}

// A host thread may hold the API lock for up to a few seconds of command
// exchanges; the reopen waits for it but gives up when the run ends, so
// that CLOSEPORT never waits for a thread stuck here. The look after
// taking the lock sees an end that came meanwhile: the end is made under
// the lock.
void runHandler(const BackgroundTask &task) {
  while (!tryLockApi()) {
    if (!runGoesOn(task)) return;
    sleepMs(1);
  }
  const DeviceChangeHandler handler = deviceChangeHandler.load();
  if (runGoesOn(task) && handler) handler();
  unlockApi();
}

}  // namespace

void setDeviceChangeHandler(DeviceChangeHandler handler) { deviceChangeHandler.store(handler); }

void startQueueDeviceWatch() {}

void endQueueDeviceWatch() {}

void checkDeviceAfterPoll(DeviceCheck &check, bool readFailed, BackgroundTask &task) {
  const std::uint64_t now = monotonicMs();
  if (!readFailed && now < check.nextLookMs) return;
  check.nextLookMs = now + DEVICE_LOOK_MS;
  if (!readFailed && deviceAnswers(deviceLink(1))) return;
  // The handler looks again, as after a device change on Windows: a read
  // that failed while device 1 still answers reopens nothing.
  runHandler(task);
}

void awaitDevice1(DeviceCheck &check, BackgroundTask &task) {
  restBackground(task, static_cast<std::uint32_t>(DEVICE_LOOK_MS));
  check.nextLookMs = monotonicMs() + DEVICE_LOOK_MS;
  if (runGoesOn(task)) runHandler(task);
}

bool teardownDeviceWatches(std::uint64_t) { return true; }
