#include "options.h"

#include <windows.h>
#include <shellapi.h>

#include "text.h"

namespace scope {

const wchar_t *const USAGE =
    L"zrkscope [options]\n"
    L"Shows device 1's samples live, through the driver next to zrkscope.\n\n"
    L"--window SECONDS\ttime window: 1, 5, 10 or 60 (default 5)\n"
    L"--common-range\tone value range for all channels\n"
    L"--cross-thread\tthe cross-thread callback even when the driver\n\t\thas the sample queue\n"
    L"--csv FILE\trecord to FILE from the start\n"
    L"--time SECONDS\tclose after this long\n"
    L"--report FILE\tfor tests: writes the layout, the view settings, each\n"
    L"\t\tstatus line and command result to FILE, and on exit\n"
    L"\t\tthe commands the simulator received\n";

bool parseOptions(Options &o, std::wstring &error, bool &help) {
  int argc = 0;
  wchar_t **argv = CommandLineToArgvW(GetCommandLineW(), &argc);
  help = false;
  bool ok = true;
  for (int i = 1; ok && i < argc; ++i) {
    const std::wstring arg = argv[i];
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
      help = true;
    } else if (arg == L"--window") {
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
  LocalFree(argv);
  return ok;
}

}  // namespace scope
