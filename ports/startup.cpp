#include "driver/state.h"
#include "events/events.h"
#include "ports/ports.h"
#include "protocol/commands.h"

std::int32_t startupSequence() {
  g.portsOpen.store(1);
  commandMode();
  if (configCal() != 0) return OPEN_CALIBRATION_FAILED;
  executeCommand(u"RST");
  startEventWindow();
  return OPEN_OK;
}
