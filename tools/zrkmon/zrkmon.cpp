// zrkmon: a live monitor for ZRK devices, and the reference host program
// for the driver. It uses nothing but include/zarnik.h, zarnik_client.h and
// the exports of Zarnik64.dll / Zarnik32.dll, loaded at run time from
// zrkmon's own folder (where the driver in turn finds ftd2xx.dll).
//
// This file loads the driver, runs the commands and the capture; the
// command line is in options.cpp, the sample callback in capture.cpp, the
// console in view.cpp, the files in csv.cpp and plot.cpp.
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

#include <cmath>
#include <cstdio>
#include <string>
#include <thread>

#include "capture.h"
#include "options.h"
#include "output.h"
#include "text.h"
#include "view.h"
#include "zarnik_client.h"

using namespace zrkmon;

namespace {

#ifdef _WIN64
constexpr const wchar_t *DRIVER_DLL = L"Zarnik64.dll";
#else
constexpr const wchar_t *DRIVER_DLL = L"Zarnik32.dll";
#endif

constexpr DWORD UPDATE_MS = 500;

enum ExitCode {
  EXIT_OK = 0,
  EXIT_USAGE = 1,
  EXIT_NO_DRIVER = 2,
  EXIT_OPEN_FAILED = 3,
  EXIT_COMMAND_FAILED = 4,
  EXIT_OUTPUT_FAILED = 5
};

bool loadDriver(ZarnikClient &d) {
  const std::wstring path = exeFolder() + DRIVER_DLL;
  if (d.bind(LoadLibraryW(path.c_str()))) return true;
  if (d.missing)
    std::fprintf(stderr, "zrkmon: the driver has no export %s\n", d.missing);
  else
    std::fprintf(stderr, "zrkmon: cannot load %s: %s\n", narrow(path).c_str(), systemMessage(GetLastError()).c_str());
  return false;
}

struct Session {
  Options options;
  ZarnikClient driver;
  Calibration calibration;
  const char *mode = "caller-thread";
  Console console;
  Snapshot previous{};
};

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
    drawLive(ss.console, ss.mode, ss.calibration, ss.driver.DEVICECOUNT(), s, ss.previous);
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
  printSummary(ss.mode, ss.calibration, last, last.t, devices);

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
