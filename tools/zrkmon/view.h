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
  // Keys: the console's input (Windows: its handle), and what it was set
  // to before (a terminal's settings on Linux).
  void *in = nullptr;
  bool keys = false;
  std::vector<unsigned char> saved;
};

// Per system: whether stdout is a console (or terminal), and its width.
void setUpConsole(Console &c);
// Per system: draws `lines` over the previous frame.
void redraw(Console &c, const std::vector<std::string> &lines);
// Writes `lines` after `prefix` (a system's cursor move, if any), each
// padded to the width and cut to it, so that none wraps and each
// overwrites its predecessor completely.
void writeFrame(Console &c, std::string prefix, const std::vector<std::string> &lines);
// Per system: takes single key presses from the console's input, without
// echo, when that input is a console (a terminal); false when it is not.
bool startKeys(Console &c);
// The next key pressed (a character), waiting up to `ms`; 0 for none.
int readKey(Console &c, unsigned ms);
// Gives the console's input back as it was.
void endKeys(Console &c);

// What the view and the summary say of the devices of a run of block
// reads (the queue mode with READBLOCK).
struct StreamInfo {
  bool blocks = false;
  std::vector<int> devices;         // those that stream, in order
  std::string serial[DEVICES + 1];  // their serial numbers
  bool markKey = false;             // the live view's key inserts a marker
};

// One update of the live view: redrawn in place on a console, one line
// per update (and per new event and marker) otherwise.
struct LiveState {
  Snapshot previous{};
  size_t eventsShown = 0, markersShown = 0;
  std::string lastMarker;
};
void drawLive(Console &console, const char *mode, const RunLog &log, intptr_t devices, const StreamInfo &streams,
              const Snapshot &now, LiveState &state);
// The summary; with more than one calibration part, each with its times;
// in a run of block reads per device its frames, gaps and events.
void printSummary(const char *mode, const std::vector<CalibrationPart> &parts, const Snapshot &s, double elapsed,
                  intptr_t devices, const StreamInfo &streams, const RunLog &log);

}  // namespace zrkmon
