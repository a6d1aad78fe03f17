// The live view and the summary on stdout.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>
#include <vector>

#include "capture.h"

namespace zrkmon {

struct Console {
  HANDLE out = nullptr;
  bool live = false;  // stdout is a console: the view is redrawn in place
  int width = 80;
  size_t drawnLines = 0;
};

void setUpConsole(Console &c);
void redraw(Console &c, const std::vector<std::string> &lines);

struct Calibration {
  intptr_t gainResult = ZRK_CMD_DEVICE_ERROR, offsetResult = ZRK_CMD_DEVICE_ERROR;
  float gain = 0, offset = 0;
};

std::string calibrationText(const Calibration &c);

// One update of the live view: redrawn in place on a console, one line
// per update otherwise.
void drawLive(Console &console, const char *mode, const Calibration &calibration, intptr_t devices, const Snapshot &now,
              const Snapshot &previous);
void printSummary(const char *mode, const Calibration &calibration, const Snapshot &s, double elapsed,
                  intptr_t devices);

}  // namespace zrkmon
