// Windows' answers to device_watch.h: windows follow device changes, so a
// thread that reads device 1 only rests without it.
#include "events/device_watch.h"

#include "core/state.h"
#include "platform/platform.h"
#include "platform/trace.h"
#include "events/win32/events.h"

namespace {
const EventThreadSetup QUEUE_EVENTS_SETUP{deviceChangeWindowProc, nullptr};
}  // namespace

void startQueueDeviceWatch() {
  BackgroundTask *queueEvents = g.run.deviceWatch = startEventThread(QUEUE_EVENTS_SETUP);
  if (queueEvents) {
    setRunWindow(eventThreadWindow(*queueEvents));
  } else {
    showErrorBox(L"Cannot create window!", L"ZarnikXX");
    TRACE("no event window: device changes are not followed");
  }
}

void endQueueDeviceWatch() {
  setRunWindow(nullptr);
  retireBackground(g.run.deviceWatch);
  g.run.deviceWatch = nullptr;
}

void checkDeviceAfterPoll(DeviceCheck &, bool, BackgroundTask &) {}

void awaitDevice1(DeviceCheck &, BackgroundTask &task) { restBackground(task); }

bool teardownDeviceWatches(std::uint64_t deadline) { return teardownEventWindows(deadline); }
