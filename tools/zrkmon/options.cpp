#include "options.h"

#include <cmath>
#include <cstdio>
#include <cwchar>

#include "text.h"

namespace zrkmon {

const char *const USAGE =
    "usage: zrkmon [options]\n"
    "Opens the ZRK devices through the driver next to zrkmon and shows device 1's\n"
    "samples live: per channel the count, rate, last, min and max value.\n"
    "\n"
    "  --time SECONDS     stop after this long (default: run until Ctrl+C)\n"
    "  --cross-thread     samples on a driver thread (SETCROSSTHREADCALLBACK);\n"
    "                     default: on zrkmon's main thread, from its message loop\n"
    "  --read NAME        send NAME? and show the value (repeatable)\n"
    "  --write NAME=VALUE send NAME=VALUE (repeatable)\n"
    "  --exec TEXT        send TEXT unchanged (repeatable)\n"
    "                     the commands run once, in the order given, with the\n"
    "                     stream paused; after a --write or --exec the driver\n"
    "                     reloads the calibration (CONFIGCAL)\n"
    "  --csv FILE         write every sample kept as time_s,channel,value\n"
    "                     (time_s: when the sample reached zrkmon, from OPENPORT)\n"
    "  --plot FILE.svg    draw the channels kept over time as an SVG chart\n"
    "  --keep N           keep at most N samples for --csv and --plot\n"
    "                     (default 1000000; counts go on beyond)\n"
    "  --quiet            no live view: command results and the summary only\n"
    "  --help             this text\n"
    "\n"
    "exit status: 0 ok, 1 usage, 2 driver not loaded, 3 OPENPORT failed,\n"
    "4 a device command failed, 5 an output file could not be written\n";

namespace {

bool usageError(const std::string &message) {
  std::fprintf(stderr, "zrkmon: %s (see --help)\n", message.c_str());
  return false;
}

bool parseDouble(const std::wstring &s, double &v) {
  if (s.empty()) return false;
  wchar_t *end = nullptr;
  v = std::wcstod(s.c_str(), &end);
  return end && *end == 0 && std::isfinite(v);
}

}  // namespace

bool parseOptions(int argc, wchar_t **argv, Options &o, bool &help) {
  help = false;
  for (int i = 1; i < argc; ++i) {
    std::wstring arg = argv[i];
    std::wstring inlineValue;
    bool hasInline = false;
    if (arg.rfind(L"--", 0) == 0) {
      const size_t eq = arg.find(L'=');
      if (eq != std::wstring::npos) {
        inlineValue = arg.substr(eq + 1);
        arg = arg.substr(0, eq);
        hasInline = true;
      }
    }
    auto value = [&](std::wstring &out) {
      if (hasInline) {
        out = inlineValue;
        return true;
      }
      if (i + 1 >= argc) return usageError(narrow(arg) + " needs a value");
      out = argv[++i];
      return true;
    };
    std::wstring v;
    if (arg == L"--help" || arg == L"-h" || arg == L"/?") {
      help = true;
      return true;
    } else if (arg == L"--time") {
      if (!value(v)) return false;
      if (!parseDouble(v, o.seconds) || o.seconds <= 0)
        return usageError("--time needs a positive number of seconds, not '" + narrow(v) + "'");
    } else if (arg == L"--cross-thread") {
      o.crossThread = true;
    } else if (arg == L"--quiet") {
      o.quiet = true;
    } else if (arg == L"--read") {
      if (!value(v)) return false;
      if (v.empty()) return usageError("--read needs a setting name");
      o.commands.push_back({Command::Read, v, 0});
    } else if (arg == L"--write") {
      if (!value(v)) return false;
      const size_t eq = v.find(L'=');
      double number = 0;
      if (eq == std::wstring::npos || eq == 0 || !parseDouble(v.substr(eq + 1), number))
        return usageError("--write needs NAME=VALUE with a number, not '" + narrow(v) + "'");
      o.commands.push_back({Command::Write, v.substr(0, eq), static_cast<float>(number)});
    } else if (arg == L"--exec") {
      if (!value(v)) return false;
      o.commands.push_back({Command::Exec, v, 0});
    } else if (arg == L"--csv") {
      if (!value(o.csv)) return false;
    } else if (arg == L"--plot") {
      if (!value(o.plot)) return false;
    } else if (arg == L"--keep") {
      if (!value(v)) return false;
      double n = 0;
      if (!parseDouble(v, n) || n < 1 || n > 5e7 || n != std::floor(n))
        return usageError("--keep needs a whole number of samples up to 50000000");
      o.keep = static_cast<size_t>(n);
    } else {
      return usageError("unknown option '" + narrow(argv[i]) + "'");
    }
  }
  return true;
}

}  // namespace zrkmon
