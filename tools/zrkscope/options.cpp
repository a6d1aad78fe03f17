/*
 * Turns the process's command line into an Options and supplies the help text. Parsing stops at
 * the first bad argument, with its message in error; options not given keep the values the
 * caller's Options came with.
 */
#include "options.h"

#include <windows.h>
#include <shellapi.h>

#include "text.h"
#include "textbox.h"

namespace scope {

std::wstring usage() {
  return L"zrkscope [options]\n"
         L"Shows device 1's samples live, through the driver next to zrkscope.\n\n" +
         columns({
             {L"--window SECONDS", L"time window: 1, 5, 10 or 60 (default 5)"},
             {L"--common-range", L"one value range for all channels"},
             {L"--cross-thread", L"the cross-thread callback even when the driver\nhas the sample queue"},
             {L"--csv FILE", L"record to FILE from the start"},
             {L"--time SECONDS", L"close after this long"},
             {L"--report FILE", L"for tests: writes the layout, the view settings,\neach status line and command result to FILE,\n"
                                L"and on exit the commands the simulator received"},
             {L"--help", L"this text"},
         });
}

bool parseOptions(Options &o, std::wstring &error, bool &help) {
  int argc = 0;
  wchar_t **argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  help = false;
  bool ok = true;
  for (int i = 1; ok && i < argc; ++i) {
    const std::wstring arg = argv[i];
    // Consumes the next argument by advancing i, whatever it looks like: "--csv --time" takes
    // "--time" as the file name.
    auto value = [&](std::wstring &out) {
      if (i + 1 >= argc) {
        error = arg + L" needs a value";
        return false;
      }
      out = argv[++i];
      return true;
    };
    auto refuse = [&](const std::wstring &why) {
      error = why;
      return false;
    };
    std::wstring v;
    double n = 0;
    if (arg == L"--help" || arg == L"-h" || arg == L"/?") {
      // Parsing goes on, so a later bad argument still makes the result false with help set.
      help = true;
    } else if (arg == L"--window") {
      // With 7, parseNumber succeeds but no width matches, so refuse sets the message and ok ends
      // the loop. With no value, && stops first and value's own message stands.
      ok = value(v) && ((parseNumber(v, n) && (n == 1 || n == 5 || n == 10 || n == 60)) ||
                        refuse(L"--window takes 1, 5, 10 or 60, not '" + v + L"'"));
      o.window = n;
    } else if (arg == L"--common-range") {
      o.commonRange = true;
    } else if (arg == L"--cross-thread") {
      o.crossThread = true;
    } else if (arg == L"--csv") {
      ok = value(o.csv);
    } else if (arg == L"--report") {
      ok = value(o.report);
    } else if (arg == L"--time") {
      ok = value(v) &&
           ((parseNumber(v, n) && n > 0) || refuse(L"--time needs a positive number of seconds, not '" + v + L"'"));
      o.seconds = n;
    } else {
      ok = refuse(L"unknown option '" + arg + L"'");
    }
  }
  // One block holds the array and its strings; o has its own copies by now.
  LocalFree(argv);
  return ok;
}

}  // namespace scope
