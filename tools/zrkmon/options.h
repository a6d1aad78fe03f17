// zrkmon's command line.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace zrkmon {

constexpr size_t DEFAULT_KEEP = 1000000;

struct Command {
  enum Kind { Read, Write, Exec } kind;
  std::wstring name;  // command text for Exec
  float value = 0;    // for Write
};

struct Options {
  enum Action { Monitor, Help, Version, Scan } action = Monitor;
  double seconds = 0;  // 0: until Ctrl+C
  bool crossThread = false;
  bool queue = false;
  int devices = 1;  // --devices: bit k-1 for device k (SETSTREAMDEVICES)
  bool quiet = false;
  std::vector<Command> commands;
  std::wstring csv, plot;
  bool wide = false;        // --wide: one CSV column per channel
  char separator = ',';     // --separator
  bool plotPanels = false;  // --plot-panels: one panel per channel
  size_t keep = DEFAULT_KEEP;  // --keep, checked and no longer used

  // --csv -: the rows go to standard output, zrkmon's own lines to
  // standard error.
  bool csvToStdout() const { return csv == L"-"; }
};

extern const char *const USAGE;

// Returns false after printing why.
bool parseOptions(int argc, wchar_t **argv, Options &o);

}  // namespace zrkmon
