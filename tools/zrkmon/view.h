// The live view and the summary on stdout. What differs per system is
// the console itself: console_win.cpp (the console API) and
// console_posix.cpp (a terminal, through ANSI sequences).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "capture.h"
#include "runlog.h"

namespace zrkmon {

struct Console {
  void *out = nullptr;  // Windows: the console's handle
  bool live = false;  // stdout is a console: the view is redrawn in place
  int width = 80;
  size_t drawnLines = 0;
  std::string lastEvent;
};

// Per system: whether stdout is a console (or terminal), and its width.
void setUpConsole(Console &c);
// Per system: draws `lines` over the previous frame.
void redraw(Console &c, const std::vector<std::string> &lines);
// Writes `lines` after `prefix` (a system's cursor move, if any), each
// padded to the width and cut to it, so that none wraps and each
// overwrites its predecessor completely.
void writeFrame(Console &c, std::string prefix, const std::vector<std::string> &lines);

// One update of the live view: redrawn in place on a console, one line
// per update (and per new event) otherwise.
void drawLive(Console &console, const char *mode, const RunLog &log, intptr_t devices, const Snapshot &now,
              const Snapshot &previous, size_t &eventsShown);
// The summary; with more than one calibration part, each with its times.
void printSummary(const char *mode, const std::vector<CalibrationPart> &parts, const Snapshot &s, double elapsed,
                  intptr_t devices);

}  // namespace zrkmon
