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
// A handler that asked to run again runs at the next look.
static_assert(DEVICE_LOOK_MS == REOPEN_RETRY_MS, "the look is the reopen's retry");

std::atomic<DeviceChangeHandler> deviceChangeHandler{nullptr};

bool runGoesOn(const BackgroundTask &task) {
  return !task.stop.load() && !g.stopRequested.load() && sinkStarted(g.run);
}

// The reopen queues for the API lock behind the host threads that asked
// before it (each holds it for one command exchange) and gives up when the
// run ends, so that CLOSEPORT never waits for a thread stuck here. The look
// after taking the lock sees an end that came meanwhile: the end is made
// under the lock. False when the handler asked to run again.
bool runHandler(const BackgroundTask &task) {
  const auto goesOn = [](const void *context) { return runGoesOn(*static_cast<const BackgroundTask *>(context)); };
  if (!lockApiWhile(goesOn, &task)) return true;
  const DeviceChangeHandler handler = deviceChangeHandler.load();
  const bool settled = !runGoesOn(task) || !handler || handler();
  unlockApi();
  return settled;
}

}  // namespace

void setDeviceChangeHandler(DeviceChangeHandler handler) { deviceChangeHandler.store(handler); }

void startQueueDeviceWatch() {}

void endQueueDeviceWatch() {}

void checkDeviceAfterPoll(DeviceCheck &check, bool readFailed, BackgroundTask &task) {
  const std::uint64_t now = monotonicMs();
  if (!readFailed && now < check.nextLookMs) return;
  check.nextLookMs = now + DEVICE_LOOK_MS;
  // A device of the run that is missing may have been plugged in again.
  if (!readFailed && !check.handlerOwed && deviceAnswers(streamedLink()) &&
      !(missingStreamDevices(g.run) && moreDevicesListed()))
    return;
  // The handler looks again, as after a device change on Windows: a read
  // that failed while device 1 still answers reopens nothing.
  check.handlerOwed = !runHandler(task);
}

void awaitDevice1(DeviceCheck &check, BackgroundTask &task) {
  restBackground(task, static_cast<std::uint32_t>(DEVICE_LOOK_MS));
  check.nextLookMs = monotonicMs() + DEVICE_LOOK_MS;
  if (runGoesOn(task)) check.handlerOwed = !runHandler(task);
}

bool teardownDeviceWatches(std::uint64_t) { return true; }
