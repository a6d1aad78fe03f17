/*
 * Purges device 1's queues, reads its calibration, then starts the event window.
 */
#include "driver/state.h"
#include "events/events.h"
#include "ports/ports.h"
#include "protocol/commands.h"

std::int32_t startupSequence() {
  if (g.stopRequested.load()) return OPEN_CALIBRATION_FAILED;
  g.portsOpen.store(1);
  // An empty slot 1 is caught by configCal failing.
  commandMode();
  if (configCal() != 0) return OPEN_CALIBRATION_FAILED;
  executeCommand(u"RST");
  startEventWindow();
  return OPEN_OK;
}
