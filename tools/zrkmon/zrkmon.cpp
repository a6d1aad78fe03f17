// zrkmon: a live monitor for ZRK devices, and the reference host program
// for the driver. It uses nothing but include/zarnik.h and the exports of
// Zarnik64.dll / Zarnik32.dll, loaded at run time from zrkmon's own folder
// (where the driver in turn finds ftd2xx.dll).
//
// The host's side of the driver, in the order zrkmon does it:
//   INITIALISE(callback), SETCROSSTHREADCALLBACK() for --cross-thread,
//   OPENPORT(), then the device commands, then samples until the time is
//   up, CLOSEPORT(), FreeLibrary.
//
// Commands and the stream share one byte pipe from the device, so a command
// sent while the device streams can take stream bytes for its reply (and
// the stream loses them). zrkmon therefore does all its commands in command
// mode: COMMANDMODE() stops the device's stream, the calibration (GAIN,
// OFFS) and the --read/--write/--exec commands follow, and "RST" starts the
// stream again. The driver does the same around its own calibration read
// inside OPENPORT.
#include <windows.h>

#include <algorithm>
#include <cmath>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <string>
#include <thread>
#include <vector>

#include "zarnik_client.h"

namespace {

#ifdef _WIN64
constexpr const wchar_t *DRIVER_DLL = L"Zarnik64.dll";
#else
constexpr const wchar_t *DRIVER_DLL = L"Zarnik32.dll";
#endif

constexpr int CHANNELS = 8;
constexpr DWORD UPDATE_MS = 500;
constexpr size_t DEFAULT_KEEP = 1000000;

enum ExitCode {
  EXIT_OK = 0,
  EXIT_USAGE = 1,
  EXIT_NO_DRIVER = 2,
  EXIT_OPEN_FAILED = 3,
  EXIT_COMMAND_FAILED = 4,
  EXIT_OUTPUT_FAILED = 5
};

// ---- text ----

std::string narrow(const std::wstring &w) {
  if (w.empty()) return {};
  const int n = WideCharToMultiByte(CP_UTF8, 0, w.c_str(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w.c_str(), static_cast<int>(w.size()), &out[0], n, nullptr, nullptr);
  return out;
}

std::string format(const char *fmt, ...) {
  char buf[512];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  return buf;
}

std::string number(double v) { return format("%.7g", v); }

// Every driver result is shown with its meaning, never as a bare number.
std::string resultText(intptr_t code) { return format("%lld %s", static_cast<long long>(code), zrk_result_text(code)); }

std::string systemMessage(DWORD error) {
  wchar_t *text = nullptr;
  FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                 error, 0, reinterpret_cast<wchar_t *>(&text), 0, nullptr);
  std::string out = text ? narrow(text) : std::string();
  if (text) LocalFree(text);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' ')) out.pop_back();
  return format("error %lu", error) + (out.empty() ? "" : " (" + out + ")");
}

// ---- options ----

struct Command {
  enum Kind { Read, Write, Exec } kind;
  std::wstring name;  // command text for Exec
  float value = 0;    // for Write
};

struct Options {
  double seconds = 0;  // 0: until Ctrl+C
  bool crossThread = false;
  bool quiet = false;
  std::vector<Command> commands;
  std::wstring csv, plot;
  size_t keep = DEFAULT_KEEP;
};

const char *USAGE =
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

// Returns false after printing why; `help` is set for --help.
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

// ---- the driver ----

std::wstring exeFolder() {
  std::vector<wchar_t> path(MAX_PATH);
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    if (n < path.size()) {
      std::wstring p(path.data(), n);
      return p.substr(0, p.find_last_of(L"\\/") + 1);
    }
    path.resize(path.size() * 2);
  }
}

bool loadDriver(ZarnikClient &d) {
  const std::wstring path = exeFolder() + DRIVER_DLL;
  if (d.bind(LoadLibraryW(path.c_str()))) return true;
  if (d.missing)
    std::fprintf(stderr, "zrkmon: the driver has no export %s\n", d.missing);
  else
    std::fprintf(stderr, "zrkmon: cannot load %s: %s\n", narrow(path).c_str(), systemMessage(GetLastError()).c_str());
  return false;
}

// ---- samples ----

struct Kept {
  double t;  // seconds since OPENPORT was called
  float value;
  int32_t channel;
};

struct ChannelStats {
  uint64_t count = 0;
  float last = 0, min = 0, max = 0;
};

// Filled by the callback, on whichever thread the driver delivers on. The
// callback holds up the next sample until it returns, so it only updates
// counters and appends to storage reserved up front, under an SRW lock
// that the display thread takes briefly twice a second.
struct Capture {
  SRWLOCK lock = SRWLOCK_INIT;
  ChannelStats channel[CHANNELS + 1];  // 1..8; [0] counts any other number
  uint64_t total = 0;
  std::vector<Kept> kept;  // capacity reserved before OPENPORT
  size_t keepLimit = 0;
  uint64_t notKept = 0;
  bool closed = false;
  LONGLONG origin = 0;
  double secondsPerTick = 0;
};

Capture capture;

double secondsNow() {
  LARGE_INTEGER now;
  QueryPerformanceCounter(&now);
  return static_cast<double>(now.QuadPart - capture.origin) * capture.secondsPerTick;
}

void ZRK_CALL onSample(int32_t channel, float value) {
  LARGE_INTEGER now;
  QueryPerformanceCounter(&now);
  AcquireSRWLockExclusive(&capture.lock);
  if (!capture.closed) {
    ChannelStats &c = capture.channel[channel >= 1 && channel <= CHANNELS ? channel : 0];
    if (c.count == 0) c.min = c.max = value;
    c.min = std::min(c.min, value);
    c.max = std::max(c.max, value);
    c.last = value;
    ++c.count;
    ++capture.total;
    if (capture.kept.size() < capture.keepLimit)
      capture.kept.push_back(
          {static_cast<double>(now.QuadPart - capture.origin) * capture.secondsPerTick, value, channel});
    else if (capture.keepLimit)
      ++capture.notKept;
  }
  ReleaseSRWLockExclusive(&capture.lock);
}

struct Snapshot {
  ChannelStats channel[CHANNELS + 1];
  uint64_t total;
  double t;
};

Snapshot snapshot() {
  Snapshot s;
  AcquireSRWLockExclusive(&capture.lock);
  std::copy(std::begin(capture.channel), std::end(capture.channel), std::begin(s.channel));
  s.total = capture.total;
  ReleaseSRWLockExclusive(&capture.lock);
  s.t = secondsNow();
  return s;
}

// ---- output ----

struct Console {
  HANDLE out = nullptr;
  bool live = false;  // stdout is a console: the view is redrawn in place
  int width = 80;
  size_t drawnLines = 0;
};

void setUpConsole(Console &c) {
  c.out = GetStdHandle(STD_OUTPUT_HANDLE);
  CONSOLE_SCREEN_BUFFER_INFO info;
  if (!GetConsoleScreenBufferInfo(c.out, &info)) return;  // a file or a pipe: plain lines
  c.live = true;
  c.width = std::max<int>(info.dwSize.X, 20);
  SetConsoleOutputCP(CP_UTF8);
}

// Moves back to the first line of the last frame with the console's own
// cursor call rather than ANSI sequences: Wine's console does not
// interpret those. Lines are padded to the width (and cut to it, so none
// wraps) so that each overwrites its predecessor completely.
void redraw(Console &c, const std::vector<std::string> &lines) {
  std::fflush(stdout);
  CONSOLE_SCREEN_BUFFER_INFO info;
  if (c.drawnLines && GetConsoleScreenBufferInfo(c.out, &info)) {
    COORD start = info.dwCursorPosition;
    start.X = 0;
    start.Y = static_cast<SHORT>(std::max<int>(0, start.Y - static_cast<int>(c.drawnLines)));
    SetConsoleCursorPosition(c.out, start);
  }
  std::string frame;
  for (std::string l : lines) {
    l.resize(static_cast<size_t>(c.width - 1), ' ');
    frame += l + "\n";
  }
  std::fputs(frame.c_str(), stdout);
  std::fflush(stdout);
  c.drawnLines = lines.size();
}

struct Calibration {
  intptr_t gainResult = ZRK_CMD_DEVICE_ERROR, offsetResult = ZRK_CMD_DEVICE_ERROR;
  float gain = 0, offset = 0;
};

std::string calibrationText(const Calibration &c) {
  auto one = [](const char *name, intptr_t rc, float v) {
    return rc == ZRK_OK ? format("%s %s", name, number(v).c_str())
                        : format("%s not read (%s)", name, resultText(rc).c_str());
  };
  return one("gain", c.gainResult, c.gain) + ", " + one("offset", c.offsetResult, c.offset);
}

std::string valueCell(const ChannelStats &c, float v) { return c.count ? number(v) : std::string("-"); }

// rates[1..8] per channel, rates[0] for the total.
void tableRows(const Snapshot &s, const double *rates, std::vector<std::string> &lines) {
  lines.push_back(format("%7s %11s %10s %13s %13s %13s", "channel", "samples", "rate/s", "last", "min", "max"));
  for (int ch = 1; ch <= CHANNELS; ++ch) {
    const ChannelStats &c = s.channel[ch];
    lines.push_back(format("%7d %11llu %10.1f %13s %13s %13s", ch, static_cast<unsigned long long>(c.count), rates[ch],
                           valueCell(c, c.last).c_str(), valueCell(c, c.min).c_str(), valueCell(c, c.max).c_str()));
  }
  if (s.channel[0].count)
    lines.push_back(format("%7s %11llu", "other", static_cast<unsigned long long>(s.channel[0].count)));
  lines.push_back(format("%7s %11llu %10.1f", "total", static_cast<unsigned long long>(s.total), rates[0]));
}

struct Session {
  Options options;
  ZarnikClient driver;
  Calibration calibration;
  const char *mode = "caller-thread";
  Console console;
  Snapshot previous{};
};

void drawLive(Session &ss, const Snapshot &now) {
  const double dt = now.t - ss.previous.t;
  double rates[CHANNELS + 1] = {};
  for (int ch = 1; ch <= CHANNELS; ++ch)
    rates[ch] = dt > 0 ? static_cast<double>(now.channel[ch].count - ss.previous.channel[ch].count) / dt : 0;
  rates[0] = dt > 0 ? static_cast<double>(now.total - ss.previous.total) / dt : 0;
  const intptr_t devices = ss.driver.DEVICECOUNT();
  if (!ss.console.live) {
    // Not a console: one self-contained line per update.
    std::string line = format("%7.1f s  devices %lld  samples %llu  %.0f/s ", now.t, static_cast<long long>(devices),
                              static_cast<unsigned long long>(now.total), rates[0]);
    for (int ch = 1; ch <= CHANNELS; ++ch)
      if (now.channel[ch].count) line += format(" %d:%llu", ch, static_cast<unsigned long long>(now.channel[ch].count));
    std::printf("%s\n", line.c_str());
    std::fflush(stdout);
    return;
  }
  std::vector<std::string> lines;
  lines.push_back(format("zrkmon  %s delivery  elapsed %.1f s  devices %lld  (Ctrl+C stops)", ss.mode, now.t,
                         static_cast<long long>(devices)));
  lines.push_back("calibration: " + calibrationText(ss.calibration));
  tableRows(now, rates, lines);
  redraw(ss.console, lines);
}

void printSummary(Session &ss, const Snapshot &s, double elapsed, intptr_t devices) {
  double rates[CHANNELS + 1] = {};
  for (int ch = 0; ch <= CHANNELS; ++ch)
    rates[ch] = elapsed > 0 ? static_cast<double>(ch ? s.channel[ch].count : s.total) / elapsed : 0;
  std::vector<std::string> lines;
  lines.push_back(
      format("summary: %.2f s, %s delivery, devices %lld", elapsed, ss.mode, static_cast<long long>(devices)));
  lines.push_back("calibration: " + calibrationText(ss.calibration));
  tableRows(s, rates, lines);
  for (const std::string &l : lines) std::printf("%s\n", l.c_str());
  std::fflush(stdout);
}

// ---- device commands ----

std::string commandLabel(const Command &c) {
  switch (c.kind) {
    case Command::Read:
      return "read " + narrow(c.name);
    case Command::Write:
      return "write " + narrow(c.name) + "=" + number(c.value);
    default:
      return "exec " + narrow(c.name);
  }
}

void readCalibration(Session &ss) {
  Calibration &c = ss.calibration;
  c.gainResult = ss.driver.READCOMMAND(L"GAIN", &c.gain);
  c.offsetResult = ss.driver.READCOMMAND(L"OFFS", &c.offset);
}

// Runs with device 1 in command mode (its stream stopped); returns whether
// every command succeeded.
bool runCommands(Session &ss) {
  ZarnikClient &d = ss.driver;
  const intptr_t mode = d.COMMANDMODE();
  if (mode != 0)
    std::fprintf(stderr, "zrkmon: COMMANDMODE: %lld (device 1 is not open)\n", static_cast<long long>(mode));
  readCalibration(ss);

  bool allOk = true, changed = false;
  for (const Command &c : ss.options.commands) {
    float value = 0;
    intptr_t rc;
    switch (c.kind) {
      case Command::Read:
        rc = d.READCOMMAND(c.name.c_str(), &value);
        break;
      case Command::Write:
        rc = d.WRITECOMMAND(c.name.c_str(), c.value);
        changed = true;
        break;
      default:
        rc = d.EXECUTECOMMAND(c.name.c_str());
        changed = true;
        break;
    }
    std::string line = commandLabel(c) + ": " + resultText(rc);
    if (c.kind == Command::Read && rc == ZRK_OK) line += ", value " + number(value);
    std::printf("%s\n", line.c_str());
    allOk = allOk && rc == ZRK_OK;
  }
  // A write may have changed the gain or offset in the device; the driver
  // goes on scaling with what it read at OPENPORT until CONFIGCAL.
  if (changed) {
    const intptr_t rc = d.CONFIGCAL();
    if (rc != ZRK_OK) {
      std::printf("CONFIGCAL: %s\n", resultText(rc).c_str());
      allOk = false;
    }
    readCalibration(ss);
  }
  const intptr_t rst = d.EXECUTECOMMAND(L"RST");
  if (rst != ZRK_OK) {
    std::printf("RST (restarts the stream): %s\n", resultText(rst).c_str());
    allOk = false;
  }
  std::fflush(stdout);
  return allOk;
}

// ---- CSV ----

bool writeCsv(const std::wstring &path, const std::vector<Kept> &kept) {
  FILE *f = _wfopen(path.c_str(), L"wb");
  if (!f) return false;
  std::vector<char> buffer(1 << 16);
  std::setvbuf(f, buffer.data(), _IOFBF, buffer.size());
  std::fputs("time_s,channel,value\n", f);
  for (const Kept &k : kept) std::fprintf(f, "%.6f,%d,%.9g\n", k.t, k.channel, static_cast<double>(k.value));
  const bool ok = std::ferror(f) == 0;
  return std::fclose(f) == 0 && ok;
}

// ---- SVG ----

// A step of 1, 2 or 5 times a power of ten that cuts `range` into about
// `parts` pieces.
double niceStep(double range, int parts) {
  const double raw = range / parts;
  const double power = std::pow(10.0, std::floor(std::log10(raw)));
  const double f = raw / power;
  return (f < 1.5 ? 1 : f < 3.5 ? 2 : f < 7.5 ? 5 : 10) * power;
}

std::string tickLabel(double v, double step) {
  if (std::fabs(v) < step * 1e-6) v = 0;  // no "-0" or "1e-17" at the origin
  return format("%g", v);
}

std::string xmlEscape(const std::string &s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      default:
        out += c;
    }
  }
  return out;
}

const char *const COLOURS[CHANNELS + 1] = {"#000000", "#1f77b4", "#ff7f0e", "#2ca02c", "#d62728",
                                           "#9467bd", "#8c564b", "#e377c2", "#17becf"};

// One path per channel. Long captures are thinned per pixel column to the
// first, lowest, highest and last sample of the column, which keeps every
// peak visible at a fraction of the points.
bool writeSvg(const std::wstring &path, const std::vector<Kept> &kept, double duration) {
  constexpr int W = 1000, H = 560, L = 80, R = 150, T = 50, B = 60;
  constexpr int PW = W - L - R, PH = H - T - B;

  bool present[CHANNELS + 1] = {};
  double vmin = 0, vmax = 0, tmax = duration;
  bool any = false;
  for (const Kept &k : kept) {
    if (k.channel < 1 || k.channel > CHANNELS || !std::isfinite(k.value)) continue;
    present[k.channel] = true;
    if (!any) vmin = vmax = k.value;
    vmin = std::min(vmin, static_cast<double>(k.value));
    vmax = std::max(vmax, static_cast<double>(k.value));
    tmax = std::max(tmax, k.t);
    any = true;
  }
  if (!(tmax > 0)) tmax = 1;
  if (vmax - vmin < 1e-9) {
    vmin -= 1;
    vmax += 1;
  }
  const double ystep = niceStep(vmax - vmin, 6);
  const double y0 = std::floor(vmin / ystep) * ystep, y1 = std::ceil(vmax / ystep) * ystep;
  const double xstep = niceStep(tmax, 10);
  // A run of 10.003 s gets an axis to 10, not 11; the last few
  // milliseconds are drawn at its end.
  const double x1 = std::max(1.0, std::ceil(tmax / xstep - 0.02)) * xstep;
  auto px = [&](double t) { return L + std::min(t / x1, 1.0) * PW; };
  auto py = [&](double v) { return T + (y1 - v) / (y1 - y0) * PH; };

  std::string svg;
  svg += "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n";
  svg += format(
      "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"%d\" height=\"%d\" viewBox=\"0 0 %d %d\" "
      "font-family=\"sans-serif\" font-size=\"12\">\n",
      W, H, W, H);
  svg += format("<rect x=\"0\" y=\"0\" width=\"%d\" height=\"%d\" fill=\"#ffffff\"/>\n", W, H);
  svg += format("<text x=\"%d\" y=\"28\" font-size=\"16\">%s</text>\n", L,
                xmlEscape(format("ZRK device 1: %zu samples over %.1f s", kept.size(), tmax)).c_str());
  svg += "<g stroke=\"#dddddd\" stroke-width=\"1\">\n";
  for (double v = y0; v <= y1 + ystep * 1e-6; v += ystep)
    svg += format("<line x1=\"%d\" y1=\"%.1f\" x2=\"%d\" y2=\"%.1f\"/>\n", L, py(v), L + PW, py(v));
  for (double t = 0; t <= x1 + xstep * 1e-6; t += xstep)
    svg += format("<line x1=\"%.1f\" y1=\"%d\" x2=\"%.1f\" y2=\"%d\"/>\n", px(t), T, px(t), T + PH);
  svg += "</g>\n<g text-anchor=\"end\">\n";
  for (double v = y0; v <= y1 + ystep * 1e-6; v += ystep)
    svg += format("<text x=\"%d\" y=\"%.1f\">%s</text>\n", L - 6, py(v) + 4, tickLabel(v, ystep).c_str());
  svg += "</g>\n<g text-anchor=\"middle\">\n";
  for (double t = 0; t <= x1 + xstep * 1e-6; t += xstep)
    svg += format("<text x=\"%.1f\" y=\"%d\">%s</text>\n", px(t), T + PH + 18, tickLabel(t, xstep).c_str());
  svg += format("<text x=\"%d\" y=\"%d\">time (s)</text>\n", L + PW / 2, H - 15);
  svg += format("<text x=\"20\" y=\"%d\" transform=\"rotate(-90 20 %d)\">value</text>\n", T + PH / 2, T + PH / 2);
  svg += "</g>\n";
  svg +=
      format("<rect x=\"%d\" y=\"%d\" width=\"%d\" height=\"%d\" fill=\"none\" stroke=\"#000000\"/>\n", L, T, PW, PH);

  int legendRow = 0;
  for (int ch = 1; ch <= CHANNELS; ++ch) {
    if (!present[ch]) continue;
    // Per column: first, min, max and last sample, in time order.
    std::string d;
    int column = -1;
    const Kept *first = nullptr, *lo = nullptr, *hi = nullptr, *last = nullptr;
    auto flush = [&] {
      if (!first) return;
      const Kept *pts[4] = {first, lo, hi, last};
      std::sort(pts, pts + 4, [](const Kept *a, const Kept *b) { return a->t < b->t; });
      const Kept *prev = nullptr;
      for (const Kept *p : pts) {
        if (p == prev) continue;
        d += format(d.empty() ? "M%.1f %.1f" : " L%.1f %.1f", px(p->t), py(p->value));
        prev = p;
      }
    };
    for (const Kept &k : kept) {
      if (k.channel != ch || !std::isfinite(k.value)) continue;
      const int c = static_cast<int>(px(k.t) - L);
      if (c != column) {
        flush();
        column = c;
        first = lo = hi = &k;
      }
      if (k.value < lo->value) lo = &k;
      if (k.value > hi->value) hi = &k;
      last = &k;
    }
    flush();
    svg += format("<path fill=\"none\" stroke=\"%s\" stroke-width=\"1.2\" stroke-linejoin=\"round\" d=\"", COLOURS[ch]);
    svg += d + "\"/>\n";
    const int ly = T + 10 + 20 * legendRow++;
    svg += format("<line x1=\"%d\" y1=\"%d\" x2=\"%d\" y2=\"%d\" stroke=\"%s\" stroke-width=\"3\"/>\n", L + PW + 15, ly,
                  L + PW + 40, ly, COLOURS[ch]);
    svg += format("<text x=\"%d\" y=\"%d\">channel %d</text>\n", L + PW + 46, ly + 4, ch);
  }
  if (legendRow == 0) svg += format("<text x=\"%d\" y=\"%d\">no samples</text>\n", L + PW + 15, T + 14);
  svg += "</svg>\n";

  FILE *f = _wfopen(path.c_str(), L"wb");
  if (!f) return false;
  const bool ok = std::fwrite(svg.data(), 1, svg.size(), f) == svg.size();
  return std::fclose(f) == 0 && ok;
}

// ---- running ----

HANDLE stopEvent = nullptr;

BOOL WINAPI onConsoleControl(DWORD) {
  SetEvent(stopEvent);
  return TRUE;
}

// Updates fall on multiples of UPDATE_MS from OPENPORT, skipping any
// that a slow one missed.
double nextUpdate(double now) {
  const double step = UPDATE_MS / 1000.0;
  return (std::floor(now / step) + 1) * step;
}

// The live view has a thread of its own: console output can be slow (very
// much so under Wine), and in the default mode the main thread must stay
// free to dispatch the samples.
void displayLoop(Session &ss, HANDLE done) {
  for (;;) {
    const double now = secondsNow();
    const DWORD wait = static_cast<DWORD>((nextUpdate(now) - now) * 1000.0) + 1;
    if (WaitForSingleObject(done, wait) == WAIT_OBJECT_0) return;
    const Snapshot s = snapshot();
    drawLive(ss, s);
    ss.previous = s;
  }
}

// How long until endAt (forever when there is no end), in milliseconds.
DWORD millisUntil(double endAt) {
  if (endAt <= 0) return INFINITE;
  const double left = endAt - secondsNow();
  return left <= 0 ? 0 : static_cast<DWORD>(left * 1000.0) + 1;
}

// Default mode: the driver hands each sample to a window of this thread,
// so the thread dispatches messages until the end (device changes arrive
// the same way, and the reopen after an unplug then runs here too).
void runCallerThread(double endAt) {
  for (;;) {
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
      if (msg.message == WM_QUIT) return;
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
    const DWORD wait = millisUntil(endAt);
    if (wait == 0) return;
    if (MsgWaitForMultipleObjects(1, &stopEvent, FALSE, wait, QS_ALLINPUT) == WAIT_OBJECT_0) return;
  }
}

// Cross-thread mode: samples arrive on a driver thread and this one has
// nothing to do but wait.
void runCrossThread(double endAt) {
  while (WaitForSingleObject(stopEvent, millisUntil(endAt)) == WAIT_TIMEOUT)
    if (millisUntil(endAt) == 0) return;
}

int run(Session &ss) {
  Options &o = ss.options;
  ZarnikClient &d = ss.driver;
  if (!loadDriver(d)) {
    if (d.module) FreeLibrary(d.module);
    return EXIT_NO_DRIVER;
  }
  setUpConsole(ss.console);
  ss.mode = o.crossThread ? "cross-thread" : "caller-thread";
  if (!o.quiet)
    std::printf("zrkmon: %s version %s, %s delivery\n", narrow(DRIVER_DLL).c_str(), number(d.VERSION()).c_str(),
                ss.mode);

  LARGE_INTEGER f;
  QueryPerformanceFrequency(&f);
  capture.secondsPerTick = 1.0 / static_cast<double>(f.QuadPart);
  const bool keep = !o.csv.empty() || !o.plot.empty();
  capture.keepLimit = keep ? o.keep : 0;
  if (keep) capture.kept.reserve(capture.keepLimit);

  LARGE_INTEGER t0;
  QueryPerformanceCounter(&t0);
  capture.origin = t0.QuadPart;  // before any sample can arrive
  d.INITIALISE(onSample);
  if (o.crossThread) d.SETCROSSTHREADCALLBACK();
  const intptr_t opened = d.OPENPORT();
  if (opened != ZRK_OK) {
    std::fprintf(stderr, "zrkmon: OPENPORT: %s; devices %lld\n", resultText(opened).c_str(),
                 static_cast<long long>(d.DEVICECOUNT()));
    d.CLOSEPORT();
    FreeLibrary(d.module);
    return EXIT_OPEN_FAILED;
  }
  if (!o.quiet)
    std::printf("zrkmon: OPENPORT: %s; devices %lld\n", resultText(opened).c_str(),
                static_cast<long long>(d.DEVICECOUNT()));
  const bool commandsOk = runCommands(ss);
  if (!o.quiet) {
    std::printf("calibration: %s\n", calibrationText(ss.calibration).c_str());
    // Samples before this moment may have been cut by the command mode.
    std::printf("zrkmon: commands done, stream restarted at %.2f s\n", secondsNow());
  }
  std::fflush(stdout);

  ss.previous = snapshot();
  HANDLE displayDone = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  std::thread display;
  if (!o.quiet) display = std::thread(displayLoop, std::ref(ss), displayDone);
  if (o.crossThread)
    runCrossThread(o.seconds);
  else
    runCallerThread(o.seconds);
  SetEvent(displayDone);
  if (display.joinable()) display.join();
  CloseHandle(displayDone);

  const intptr_t devices = d.DEVICECOUNT();
  d.CLOSEPORT();
  AcquireSRWLockExclusive(&capture.lock);
  capture.closed = true;  // a sample still on its way is not counted
  ReleaseSRWLockExclusive(&capture.lock);
  const Snapshot last = snapshot();
  if (ss.console.live && ss.console.drawnLines) std::printf("\n");
  printSummary(ss, last, last.t, devices);

  int status = commandsOk ? EXIT_OK : EXIT_COMMAND_FAILED;
  if (keep) {
    if (capture.notKept)
      std::printf("kept the first %zu samples for the files; %llu more were counted only (--keep)\n",
                  capture.kept.size(), static_cast<unsigned long long>(capture.notKept));
    if (!o.csv.empty()) {
      if (writeCsv(o.csv, capture.kept)) {
        std::printf("csv: %s (%zu rows)\n", narrow(o.csv).c_str(), capture.kept.size());
      } else {
        std::fprintf(stderr, "zrkmon: cannot write %s\n", narrow(o.csv).c_str());
        status = EXIT_OUTPUT_FAILED;
      }
    }
    if (!o.plot.empty()) {
      if (writeSvg(o.plot, capture.kept, last.t)) {
        std::printf("plot: %s\n", narrow(o.plot).c_str());
      } else {
        std::fprintf(stderr, "zrkmon: cannot write %s\n", narrow(o.plot).c_str());
        status = EXIT_OUTPUT_FAILED;
      }
    }
  }
  std::fflush(stdout);
  FreeLibrary(d.module);
  return status;
}

}  // namespace

int wmain(int argc, wchar_t **argv) {
  Session ss;
  bool help = false;
  if (!parseOptions(argc, argv, ss.options, help)) return EXIT_USAGE;
  if (help) {
    std::fputs(USAGE, stdout);
    return EXIT_OK;
  }
  stopEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  SetConsoleCtrlHandler(onConsoleControl, TRUE);
  return run(ss);
}
