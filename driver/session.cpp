#include "driver/session.h"

#include "core/state.h"
#include "core/trace.h"
#include "events/events.h"
#include "ports/ports.h"
#include "protocol/commands.h"
#include "stream/reader.h"

namespace {

// Runs on the event window's thread with the API lock held. Windows
// announces every device change in the system; only one that took device 1
// away (it no longer answers a queue-status query) reopens.
void reopenAfterDeviceChange() {
  if (commandDeviceAlive()) {
    TRACE("device change: device 1 answers");
    return;
  }
  TRACE("device change: device 1 gone, reopening");
  const std::int32_t result = openPort(false);
  TRACE("reopen -> %d, %d device(s)", result, g.deviceCount.load());
}

// The run's mode comes from the selections when a host opens; a reopen
// after a device change goes on in the mode the host's OPENPORT chose, so a
// replug never moves the callbacks to another thread or into the queue.
DeliveryMode selectedMode() {
  if (g.queueMode.load()) return DELIVER_QUEUE;
  return g.crossThreadMode.load() ? DELIVER_CROSS_THREAD : DELIVER_CALLER_THREAD;
}

std::int32_t startupSequence(bool hostOpen) {
  if (g.stopRequested.load()) return OPEN_CALIBRATION_FAILED;
  g.portsOpen.store(true);
  commandMode();
  if (configCal() != 0) return OPEN_CALIBRATION_FAILED;
  executeCommand(u"RST");
  if (hostOpen) g.runMode.store(selectedMode());
  // The callback modes deliver through the window: without it nothing would
  // ever arrive. The queue needs none; its window only follows device
  // changes.
  if (!startEventWindow(reopenAfterDeviceChange, pollStream)) {
    if (!queueDelivery()) return OPEN_CALIBRATION_FAILED;
    TRACE("no event window: device changes are not followed");
  }
  startStreamReader();
  return OPEN_OK;
}

}  // namespace

std::int32_t openPort(bool hostOpen) {
  // Only the unload sets the stop, and nothing clears it: a reopen that a
  // device change began just before the unload must not undo it.
  if (g.stopRequested.load()) return OPEN_CALIBRATION_FAILED;
  const std::int32_t scanned = scanPorts();
  if (scanned != OPEN_OK) return scanned;
  return startupSequence(hostOpen);
}
