// --report FILE, for tests: what the window shows, as lines of text.
//
//   client L T R B       the window's client area, screen pixels
//   plot L T R B         the part of the plot that holds the traces
//   statusline L T R B   the status line
//   legend L T R B       the legend, and legendrowN L T R B: where a click
//                        hides or shows channel N
//   openbutton L T R B   the Open/Close button
//   control L T R B      every other control (after each layout)
//   textbox L T R B      the F1 or --help text shown; "textbox closed"
//   view window=S common=0|1 paused=0|1
//   channels shown 1 3 4 the channels not hidden, at each change
//   status TEXT          each status line shown
//   result TEXT          each command result shown
//   sim-write COMMAND    on exit, with the simulator behind the driver:
//                        every command it received, in order
#pragma once

#include <windows.h>

#include <cstdio>
#include <string>

namespace scope {

class Report {
 public:
  ~Report() { close(); }
  void open(const std::wstring &path);
  void close();
  bool active() const { return file_ != nullptr; }
  void line(const std::wstring &text);
  // `r` in w's client coordinates.
  void rect(const wchar_t *name, HWND w, RECT r);
  // The simulator's log would otherwise fill with the reader's empty polls.
  void quietSimulatorLog();
  void simulatorCommands();

 private:
  FILE *file_ = nullptr;
};

}  // namespace scope
