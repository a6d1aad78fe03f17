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
  const std::int32_t result = openPort();
  TRACE("reopen -> %d, %d device(s)", result, g.deviceCount.load());
}

std::int32_t startupSequence() {
  if (g.stopRequested.load()) return OPEN_CALIBRATION_FAILED;
  g.portsOpen.store(true);
  commandMode();
  if (configCal() != 0) return OPEN_CALIBRATION_FAILED;
  executeCommand(u"RST");
  g.queueDelivery.store(g.queueMode.load());
  // The callback modes deliver through the window: without it nothing would
  // ever arrive. The queue needs none; its window only follows device
  // changes.
  if (!startEventWindow(reopenAfterDeviceChange)) {
    if (!g.queueDelivery.load()) return OPEN_CALIBRATION_FAILED;
    TRACE("no event window: device changes are not followed");
  }
  startStreamReader();
  return OPEN_OK;
}

}  // namespace

std::int32_t openPort() {
  // Only the unload sets the stop, and nothing clears it: a reopen that a
  // device change began just before the unload must not undo it.
  if (g.stopRequested.load()) return OPEN_CALIBRATION_FAILED;
  const std::int32_t scanned = scanPorts();
  if (scanned != OPEN_OK) return scanned;
  return startupSequence();
}
