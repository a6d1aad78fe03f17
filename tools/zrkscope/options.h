// zrkscope's command line.
#pragma once

#include <string>

namespace scope {

struct Options {
  double window = 5;  // seconds: 1, 5, 10 or 60
  bool commonRange = false, crossThread = false;
  double seconds = 0;  // close after this long; 0: stay open
  std::wstring csv, report;
};

// The --help text, in two aligned columns (textbox.h).
std::wstring usage();

// false with `error` set when the command line is wrong; `help` for --help.
bool parseOptions(Options &o, std::wstring &error, bool &help);

}  // namespace scope
