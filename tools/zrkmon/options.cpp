/*
 * Turns the command line into an Options and holds the help text. parseOptions takes the arguments
 * in order, looks each name up in the OPTIONS table and either calls the rule's flag or hands a
 * value to its take, which checks and stores it. Rules that depend on several options wait for
 * checkCombinations, after the last argument. A failure prints its message through usageError and
 * comes back as false, which stops the parsing and may leave the Options partly filled.
 */
#include "options.h"

#include <cmath>
#include <cstdio>
#include <cwchar>

#include "text.h"

namespace zrkmon {

#ifdef _WIN32
// A macro rather than a constant, because USAGE joins it to the string literals around it at
// compile time; the spaces after its line break keep the help's text column.
#define MARKER_SIGNAL_HELP "or a release of the\n                     semaphore zrkmon-marker-PID\n"
#else
#define MARKER_SIGNAL_HELP "or SIGUSR1\n                     (kill -USR1 PID)\n"
#endif

const char *const USAGE =
    "usage: zrkmon [options]\n"
    "Opens the ZRK devices through the driver next to zrkmon and shows device 1's\n"
    "samples live (with --queue those of --devices): per channel the count, rate,\n"
    "last, min and max value.\n"
    "\n"
    "  --time SECONDS     stop after this long (default: run until Ctrl+C)\n"
    "  --cross-thread     samples on a driver thread (SETCROSSTHREADCALLBACK);\n"
    "                     default: on zrkmon's main thread, from its message loop\n"
    "                     (on Linux on a driver thread, as with --cross-thread)\n"
    "  --queue            samples from the driver's queue (SETQUEUEMODE, then\n"
    "                     READBLOCK in blocks; READSAMPLES with an older\n"
    "                     driver): no callback, no message loop; each sample\n"
    "                     with its device, frame count and device time, the\n"
    "                     stream's events (markers, gaps, ...) among them; the\n"
    "                     summary adds per device its frames, gaps and events,\n"
    "                     and the samples a full queue dropped; markers: key m\n"
    "                     in the live view, " MARKER_SIGNAL_HELP
    "  --devices DIGITS   with --queue: the devices to record, e.g. 1234 or 13\n"
    "                     (SETSTREAMDEVICES; default 1)\n"
    "  --read NAME        send NAME? and show the value (repeatable)\n"
    "  --write NAME=VALUE send NAME=VALUE (repeatable)\n"
    "  --exec TEXT        send TEXT unchanged (repeatable)\n"
    "                     the commands run once, in the order given, with the\n"
    "                     stream paused; after a --write or --exec the driver\n"
    "                     reloads the calibration (CONFIGCAL)\n"
    "  --csv FILE         record every sample as time_s,channel,index,value\n"
    "                     while the run goes on (time_s: seconds from OPENPORT\n"
    "                     to the sample's arrival; index: the sample's number\n"
    "                     in its channel), after '#' lines on the run;\n"
    "                     FILE - writes to standard output (and zrkmon's own\n"
    "                     lines to standard error)\n"
    "                     with --queue and READBLOCK the columns\n"
    "                     device,count,device_time_s,event follow (device_time_s:\n"
    "                     seconds from OPENPORT to the frame's sending, on the\n"
    "                     driver's clock), and an event is a row of channel 0\n"
    "  --wide             CSV rows of time_s,index,ch1,...,ch8: one per pass\n"
    "                     over the channels, empty where a channel has no\n"
    "                     value; time_s and index of the row's first sample\n"
    "  --separator C      the CSV separator: ',' (default), ';' (then with a\n"
    "                     decimal comma) or tab\n"
    "  --plot FILE.svg    draw the channels over time as an SVG chart\n"
    "  --plot-panels      one panel per channel, each with its own value axis\n"
    "  --keep N           no longer needed, and accepted for older scripts: the\n"
    "                     plot thins the whole run to what its pixels show\n"
    "  --quiet            no live view: command results and the summary only\n"
    "  --scan             list the FTDI devices as the driver would see them,\n"
    "                     without opening any; exit status 0 when one is a ZRK\n"
    "  --version          the versions of zrkmon, the driver and ftd2xx.dll\n"
    "  --help             this text\n"
    "\n"
    "exit status: 0 ok, 1 usage, 2 driver or ftd2xx.dll not loaded, 3 OPENPORT\n"
    "failed (--scan: no ZRK device), 4 a device command failed, 5 an output file\n"
    "could not be written\n";

namespace {

// The result is false in every case, so that a check can report and fail in one return statement.
// The message goes to standard error, which keeps it out of a CSV written to standard output.
bool usageError(const std::string &message) {
  std::fprintf(stderr, "zrkmon: %s (see --help)\n", message.c_str());
  return false;
}

bool parseDouble(const std::wstring &s, double &v) {
  if (s.empty()) return false;
  wchar_t *end = nullptr;
  v = std::wcstod(s.c_str(), &end);
  // The number must reach the end of the text: "3.5x" stops at the x and fails. isfinite refuses
  // "inf", "nan" and a number too large for a double, such as 1e999.
  return end && *end == 0 && std::isfinite(v);
}

bool setTime(Options &o, const std::wstring &v) {
  if (parseDouble(v, o.seconds) && o.seconds > 0) return true;
  return usageError("--time needs a positive number of seconds, not '" + narrow(v) + "'");
}

bool addRead(Options &o, const std::wstring &v) {
  if (v.empty()) return usageError("--read needs a setting name");
  // Reads, writes and execs share one list, which keeps them in the order of the command line.
  o.commands.push_back({Command::Read, v, 0});
  return true;
}

bool addWrite(Options &o, const std::wstring &v) {
  const size_t eq = v.find(L'=');
  double number = 0;
  // The first '=' parts name and number, so GAIN=10 gives GAIN and 10. The npos test has to come
  // first: npos + 1 wraps to 0, and the whole text would be parsed as the number.
  if (eq == std::wstring::npos || eq == 0 || !parseDouble(v.substr(eq + 1), number))
    return usageError("--write needs NAME=VALUE with a number, not '" + narrow(v) + "'");
  o.commands.push_back({Command::Write, v.substr(0, eq), static_cast<float>(number)});
  return true;
}

bool addExec(Options &o, const std::wstring &v) {
  o.commands.push_back({Command::Exec, v, 0});
  return true;
}

bool setKeep(Options &o, const std::wstring &v) {
  double n = 0;
  // Read as a double, so 1e6 is accepted as well as 1000000, while 1.5 fails the floor test. The
  // range is checked before the cast to size_t, which is not defined for a negative or far too
  // large value.
  if (!parseDouble(v, n) || n < 1 || n > 5e7 || n != std::floor(n))
    return usageError("--keep needs a whole number of samples up to 50000000");
  o.keep = static_cast<size_t>(n);
  return true;
}

// Digits 1..4, each once: "1234", "31".
bool setDevices(Options &o, const std::wstring &v) {
  int mask = 0;
  for (wchar_t c : v) {
    // Device n becomes bit n - 1: "13" gives 1 | 4 = 5. A wrong or repeated digit clears the mask
    // and ends the loop, so "113" fails at its second 1 with the same message as an empty value.
    const int bit = c >= L'1' && c <= L'4' ? 1 << (c - L'1') : 0;
    if (!bit || (mask & bit)) {
      mask = 0;
      break;
    }
    mask |= bit;
  }
  if (!mask)
    return usageError("--devices needs the digits of devices 1 to 4, each once (1234, 13), not '" + narrow(v) + "'");
  o.devices = mask;
  return true;
}

bool setSeparator(Options &o, const std::wstring &v) {
  if (v == L"," || v == L";" || v == L"\t" || v == L"tab") {
    o.separator = v == L"tab" ? '\t' : static_cast<char>(v[0]);
    return true;
  }
  return usageError("--separator is ',', ';' or tab, not '" + narrow(v) + "'");
}

// One option: a flag sets what `flag` says; an option with a value hands
// it to `take`.
struct OptionRule {
  // Exactly one of flag and take is set in a rule: parseOptions tests flag, and without it calls
  // take unchecked.
  const wchar_t *name;
  void (*flag)(Options &o);
  bool (*take)(Options &o, const std::wstring &value);
};

// --version and --scan write the same action, so the later of the two on the command line wins.
// The lambdas capture nothing, which lets them convert to the rules' plain function pointers.
const OptionRule OPTIONS[] = {
    {L"--help", [](Options &o) { o.action = Options::Help; }, nullptr},
    {L"--version", [](Options &o) { o.action = Options::Version; }, nullptr},
    {L"--scan", [](Options &o) { o.action = Options::Scan; }, nullptr},
    {L"--cross-thread", [](Options &o) { o.crossThread = true; }, nullptr},
    {L"--queue", [](Options &o) { o.queue = true; }, nullptr},
    {L"--quiet", [](Options &o) { o.quiet = true; }, nullptr},
    {L"--wide", [](Options &o) { o.wide = true; }, nullptr},
    {L"--plot-panels", [](Options &o) { o.plotPanels = true; }, nullptr},
    {L"--time", nullptr, setTime},
    {L"--read", nullptr, addRead},
    {L"--write", nullptr, addWrite},
    {L"--exec", nullptr, addExec},
    {L"--csv", nullptr,
     [](Options &o, const std::wstring &v) {
       o.csv = v;
       return true;
     }},
    {L"--plot", nullptr,
     [](Options &o, const std::wstring &v) {
       o.plot = v;
       return true;
     }},
    {L"--keep", nullptr, setKeep},
    {L"--separator", nullptr, setSeparator},
    {L"--devices", nullptr, setDevices},
};

const OptionRule *findOption(const std::wstring &name) {
  // The short forms -h and /? are looked up as --help and need no rows of their own.
  const std::wstring n = name == L"-h" || name == L"/?" ? L"--help" : name;
  for (const OptionRule &rule : OPTIONS)
    if (n == rule.name) return &rule;
  return nullptr;
}

// The file options only shape a file that is asked for.
bool checkCombinations(const Options &o) {
  // Checked after all options are read, so --wide may stand before or after its --csv. Only a
  // difference from the default counts: --separator , without --csv passes, and so does --devices
  // 1 without --queue.
  if ((o.wide || o.separator != ',') && o.csv.empty()) return usageError("--wide and --separator need --csv");
  if (o.plotPanels && o.plot.empty()) return usageError("--plot-panels needs --plot");
  // The callbacks have no device argument: they carry device 1 alone.
  if (o.devices != 1 && !o.queue) return usageError("--devices needs --queue");
  return true;
}

}  // namespace

bool parseOptions(int argc, wchar_t **argv, Options &o) {
  for (int i = 1; i < argc; ++i) {
    std::wstring arg = argv[i], value;
    // --name=value as well as --name value.
    const size_t eq = arg.rfind(L"--", 0) == 0 ? arg.find(L'=') : std::wstring::npos;
    const bool inlineValue = eq != std::wstring::npos;
    if (inlineValue) {
      // Cut at the first '=', so --write=GAIN=10 gives --write and the value GAIN=10. The value is
      // copied out before resize drops it from arg.
      value = arg.substr(eq + 1);
      arg.resize(eq);
    }
    const OptionRule *rule = findOption(arg);
    if (!rule) return usageError("unknown option '" + narrow(argv[i]) + "'");
    if (rule->flag) {
      if (inlineValue) return usageError(narrow(arg) + " takes no value");
      rule->flag(o);
      // Help ends the parsing at once: whatever follows it is not looked at, and the combinations
      // are not checked. An error before it still fails.
      if (o.action == Options::Help) return true;
      continue;
    }
    if (!inlineValue) {
      if (i + 1 >= argc) return usageError(narrow(arg) + " needs a value");
      // Takes the next argument whatever it looks like, which lets "--csv -" name standard output;
      // advancing i keeps the loop from reading it again as an option.
      value = argv[++i];
    }
    if (!rule->take(o, value)) return false;
  }
  return checkCombinations(o);
}

}  // namespace zrkmon
