// zrkmon: a live monitor for ZRK devices, and the reference host program
// for the driver. It uses nothing but include/zarnik.h, zarnik_client.h and
// the exports of Zarnik64.dll / Zarnik32.dll (libzarnik.so on Linux),
// loaded at run time from zrkmon's own folder (where the driver in turn
// finds ftd2xx.dll, or libftd2xx.so).
//
// This file loads the driver, runs the commands and the capture, on
// Windows and Linux alike; the command line is in options.cpp, --scan in
// scan.cpp, the sample callback in capture.cpp, the device watch in
// watch.cpp, the files in recorder.cpp (CSV, through tools/common/recording)
// and plot.cpp, the console in view.cpp. What differs per system (Ctrl+C,
// the default delivery's loop, --version, the entry) is in win_main.cpp
// and linux_main.cpp (run_host.h).
//
// The host's side of the driver, in the order zrkmon does it:
//   INITIALISE(callback), SETCROSSTHREADCALLBACK() for --cross-thread, or
//   SETQUEUEMODE(0) and SETSTREAMDEVICES(--devices) for --queue,
//   OPENPORT(), DEVICEINFO of each device (--queue), then the device
//   commands, then samples until the time is up (for --queue: READBLOCK in
//   blocks, with INSERTMARKER on a key or a signal; READSAMPLES with a
//   driver that lacks READBLOCK), CLOSEPORT(), FreeLibrary (dlclose).
//
// Commands and the stream share one byte pipe from the device, so a command
// sent while the device streams can take stream bytes for its reply (and
// the stream loses them). zrkmon therefore does all its commands in command
// mode: COMMANDMODE() stops the device's stream, the calibration (GAIN,
// OFFS) and the --read/--write/--exec commands follow, and "RST" starts the
// stream again. The driver does the same around its own calibration read
// inside OPENPORT.
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "capture.h"
#include "devices.h"
#include "info.h"
#include "options.h"
#include "plot.h"
#include "recorder.h"
#include "recording.h"
#include "run_host.h"
#include "runlog.h"
#include "text.h"
#include "view.h"
#include "watch.h"
#include "zarnik_client.h"

using namespace zrkmon;

namespace {

constexpr unsigned UPDATE_MS = 500;

struct Session {
  Options options;
  ZarnikClient driver;
  std::wstring d2xxPath;
  Calibration calibration;  // read at the start
  RunLog log;
  const char *mode = DEFAULT_DELIVERY;
  Console console;
  LiveState live;
  StreamInfo streams;  // blocks: READBLOCK, and the devices that stream
  std::atomic<int> markers{0};
  zrktools::Recording csv;
  FILE *plot = nullptr;
};

// The first eleven exports are in every driver; the queue's came later
// (--queue needs them), the block reads later still (without them --queue
// reads with READSAMPLES).
bool loadDriver(ZarnikClient &d, bool queue) {
  const std::wstring path = driverPath();
  std::string why;
  if (d.bindBase(static_cast<ZarnikClient::Library>(zrktools::loadLibrary(path, why)))) {
    if (!queue || d.hasQueue()) return true;
    std::fprintf(stderr, "zrkmon: the driver has no sample queue (SETQUEUEMODE, READSAMPLES), which --queue needs\n");
  } else if (d.missing)
    std::fprintf(stderr, "zrkmon: the driver has no export %s\n", d.missing);
  else
    std::fprintf(stderr, "zrkmon: cannot load %s: %s\n", narrow(path).c_str(), why.c_str());
  if (d.module) zrktools::freeLibrary(d.module);
  return false;
}

// ---- files ----

// Both files are made before the run starts, so that a path that cannot
// be written is told at once rather than after the run. --csv - writes
// the rows to standard output (zrkmon's own lines went to standard error
// when the options were read).
bool openFiles(Session &ss) {
  const Options &o = ss.options;
  std::string why;
  if (o.csvToStdout())
    ss.csv.open(zrktools::binaryStdout(), {o.wide, o.separator});
  else if (!o.csv.empty() && !ss.csv.open(o.csv, {o.wide, o.separator}, why)) {
    std::fprintf(stderr, "zrkmon: cannot write --csv %s: %s\n", narrow(o.csv).c_str(), why.c_str());
    return false;
  }
  if (!o.plot.empty() && !(ss.plot = zrktools::openFile(o.plot, "wb"))) {
    std::fprintf(stderr, "zrkmon: cannot write --plot %s: %s\n", narrow(o.plot).c_str(), std::strerror(errno));
    return false;
  }
  return true;
}

// A run that never started leaves no files behind.
void removeFiles(Session &ss) {
  if (ss.csv.isOpen()) {
    ss.csv.close();
    if (!ss.options.csvToStdout()) zrktools::removeFile(ss.options.csv);
  }
  if (ss.plot) {
    std::fclose(ss.plot);
    ss.plot = nullptr;
    zrktools::removeFile(ss.options.plot);
  }
}

Metadata runMetadata(const Session &ss, const DeviceState &devices, const std::string &start) {
  zrktools::RunFacts f;
  f.tool = "zrkmon";
  f.version = ZRK_VERSION_STRING;
  f.driver = driverText(ss.driver);
  f.d2xx = d2xxText(ss.d2xxPath);
  f.start = start;
  f.delivery = ss.mode;
  f.devices = devices.count;
  for (const zrktools::ListedDevice &d : devices.numbered) f.deviceTexts.push_back(deviceText(d));
  f.calibration = calibrationText(ss.calibration);
  f.blocks = ss.streams.blocks;
  for (int dev : ss.streams.devices) f.streams += (f.streams.empty() ? "" : " ") + std::to_string(dev);
  if (f.blocks && f.streams.empty()) f.streams = "none";
  return zrktools::runMetadata(f);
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

// Runs with device 1 in command mode (its stream stopped); returns whether
// every command succeeded.
bool runCommands(Session &ss) {
  ZarnikClient &d = ss.driver;
  const intptr_t mode = d.COMMANDMODE();
  if (mode != 0)
    std::fprintf(stderr, "zrkmon: COMMANDMODE: %lld (device 1 is not open)\n", static_cast<long long>(mode));
  ss.calibration = readCalibration(d);

  bool allOk = true, changed = false;
  for (const Command &c : ss.options.commands) {
    float value = 0;
    intptr_t rc;
    const std::u16string text = commandText(c.name);
    switch (c.kind) {
      case Command::Read:
        rc = d.READCOMMAND(text.c_str(), &value);
        break;
      case Command::Write:
        rc = d.WRITECOMMAND(text.c_str(), c.value);
        changed = true;
        break;
      default:
        rc = d.EXECUTECOMMAND(text.c_str());
        changed = true;
        break;
    }
    std::string line = commandLabel(c) + ": " + resultText(rc);
    if (c.kind == Command::Read && rc == ZRK_OK) line += ", value " + number(value);
    say("%s\n", line.c_str());
    allOk = allOk && rc == ZRK_OK;
  }
  // A write may have changed the gain or offset in the device; the driver
  // goes on scaling with what it read at OPENPORT until CONFIGCAL.
  if (changed) {
    const intptr_t rc = d.CONFIGCAL();
    if (rc != ZRK_OK) {
      say("CONFIGCAL: %s\n", resultText(rc).c_str());
      allOk = false;
    }
    ss.calibration = readCalibration(d);
  }
  const intptr_t rst = d.EXECUTECOMMAND(u"RST");
  if (rst != ZRK_OK) {
    say("RST (restarts the stream): %s\n", resultText(rst).c_str());
    allOk = false;
  }
  std::fflush(consoleStream());
  return allOk;
}

// ---- running ----

// Updates fall on multiples of UPDATE_MS from OPENPORT, skipping any
// that a slow one missed.
double nextUpdate(double now) {
  const double step = UPDATE_MS / 1000.0;
  return (std::floor(now / step) + 1) * step;
}

// The live view has a thread of its own: console output can be slow (very
// much so under Wine), and in the default mode the main thread must stay
// free to dispatch the samples.
void displayLoop(Session &ss, zrktools::StopSignal &done) {
  for (;;) {
    const double now = secondsNow();
    const unsigned wait = static_cast<unsigned>((nextUpdate(now) - now) * 1000.0) + 1;
    if (done.waitFor(wait)) return;
    drawLive(ss.console, ss.mode, ss.log, ss.driver.DEVICECOUNT(), ss.streams, snapshot(), ss.live);
  }
}

// ---- markers ----

// The run that takes markers, for the signal's thread (a hook has no
// context of its own).
std::atomic<Session *> markingSession{nullptr};

// Queues a marker with the next code (1, 2, ...): it comes back in the
// stream, between the samples sent before and after this call.
void insertMarker(const char *source) {
  Session *ss = markingSession.load();
  if (!ss) return;
  const int code = ++ss->markers;
  const double t = secondsNow();
  ss->log.addMarker({t, code, source, ss->driver.INSERTMARKER(code)});
}

// The live view's keys: m inserts a marker.
void keyLoop(Session &ss, zrktools::StopSignal &done) {
  while (!done.waitFor(0)) {
    const int key = readKey(ss.console, 50);
    if (key == 'm' || key == 'M') insertMarker("key m");
  }
}

}  // namespace

unsigned zrkmon::millisUntil(double endAt) {
  if (endAt <= 0) return FOREVER;
  const double left = endAt - secondsNow();
  return left <= 0 ? 0 : static_cast<unsigned>(left * 1000.0) + 1;
}

// Cross-thread mode: samples arrive on a driver thread and this one has
// nothing to do but wait.
void zrkmon::waitForEnd(double endAt) {
  while (!waitForCtrlC(millisUntil(endAt)))
    if (millisUntil(endAt) == 0) return;
}

namespace {

// Queue mode: this thread takes the samples from the driver's queue in
// blocks, each call waiting at most `waitMs` for the first, and hands them
// to the same recorder the callback modes use: with READBLOCK each with
// its device, frame count and time, and the stream's events among them;
// with READSAMPLES (an older driver) device 1's samples alone.
intptr_t takeQueued(Session &ss, unsigned waitMs) {
  constexpr int32_t BLOCK = 4096;
  static int32_t devices[BLOCK], channels[BLOCK];
  static float values[BLOCK];
  static int64_t counts[BLOCK];
  static double times[BLOCK];
  ZarnikClient &d = ss.driver;
  const int32_t wait = static_cast<int32_t>(waitMs);
  if (ss.streams.blocks) {
    const intptr_t got = d.READBLOCK(devices, channels, values, counts, times, BLOCK, wait);
    if (got >= 0) {
      onBlock(devices, channels, values, counts, times, got);
      return got;
    }
    std::fprintf(stderr, "zrkmon: READBLOCK: %s; reading with READSAMPLES from here on\n", resultText(got).c_str());
    ss.streams.blocks = false;
  }
  const intptr_t got = d.READSAMPLES(channels, values, BLOCK, wait);
  for (intptr_t i = 0; i < got; ++i) onSample(channels[i], values[i]);
  return got;
}

// Until the end, 50 ms at most per call. What is still queued at the end
// is taken too, so the summary counts what the driver had.
void runQueue(Session &ss, double endAt) {
  for (;;) {
    const unsigned wait = millisUntil(endAt);
    if (wait == 0 || waitForCtrlC(0)) break;
    takeQueued(ss, wait < 50 ? wait : 50);
  }
  while (takeQueued(ss, 0) > 0) {
  }
}

// A --wide recording ends on a whole row: the capture goes on to the end
// of the stream's pass over its channels, a second at most (a stream that
// stopped in the middle of one ends there). The samples keep coming the
// way the run took them: from the queue, through this thread's messages
// (the default delivery on Windows), or on the driver's thread.
void finishPass(Session &ss, const Options &o) {
  closeCaptureAtPassEnd();
  const double until = secondsNow() + 1.0;
  while (!captureClosed() && secondsNow() < until) {
    if (o.queue)
      takeQueued(ss, 10);
    else if (!o.crossThread)
      runCallerThread(secondsNow() + 0.005);
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

const char *modeName(const Options &o) {
  if (o.queue) return "queue";
  return o.crossThread ? "cross-thread" : DEFAULT_DELIVERY;
}

// ---- the run ----

// Queue mode: the block reads where the driver has them, for the devices
// of --devices. A driver that has the exports but refuses device 1 alone
// cannot do them either, and is read as an older one; one that cannot
// stream the devices asked for ends the run. Returns EXIT_OK to go on.
int selectDevices(Session &ss) {
  const Options &o = ss.options;
  ZarnikClient &d = ss.driver;
  ss.streams.blocks = d.hasBlocks();
  if (ss.streams.blocks) {
    const intptr_t rc = d.SETSTREAMDEVICES(o.devices);
    if (rc == ZRK_OK) return EXIT_OK;
    std::fprintf(stderr, "zrkmon: SETSTREAMDEVICES: %s\n", resultText(rc).c_str());
    ss.streams.blocks = false;
  }
  if (o.devices != 1) {
    std::fprintf(stderr, "zrkmon: this driver cannot stream several devices (--devices needs READBLOCK)\n");
    return EXIT_OPEN_FAILED;
  }
  if (!o.quiet) say("zrkmon: the driver has no block reads: device 1's samples through READSAMPLES\n");
  return EXIT_OK;
}

// After OPENPORT: which devices stream (DEVICEINFO), each said by its
// serial number and description.
void readStreams(Session &ss) {
  for (int dev = 1; dev <= DEVICES; ++dev) {
    char serial[16] = {}, description[64] = {};
    const intptr_t rc = ss.driver.DEVICEINFO(dev, serial, sizeof serial, description, sizeof description);
    if (rc < 0) continue;
    if (rc == 1) {
      ss.streams.devices.push_back(dev);
      ss.streams.serial[dev] = serial;
    }
    if (!ss.options.quiet)
      say("zrkmon: device %d: %s, serial %s, %s\n", dev, description, serial,
          rc == 1 ? "streams" : "open, not streaming");
  }
  if (ss.streams.devices.empty()) say("zrkmon: no device streams\n");
}

// Up to the start of the stream: the driver, OPENPORT and the commands.
// Returns EXIT_OK to go on.
int startRun(Session &ss, bool &commandsOk) {
  const Options &o = ss.options;
  ZarnikClient &d = ss.driver;
  ss.mode = modeName(o);
  if (!o.quiet) say("zrkmon: %s, %s delivery\n", driverText(d).c_str(), ss.mode);
  if (o.queue) {
    const intptr_t selected = d.SETQUEUEMODE(0);
    if (selected != ZRK_OK) {
      std::fprintf(stderr, "zrkmon: SETQUEUEMODE: %s\n", resultText(selected).c_str());
      return EXIT_OPEN_FAILED;
    }
    if (const int failed = selectDevices(ss)) return failed;
  } else {
    d.INITIALISE(onSample);
    if (o.crossThread) d.SETCROSSTHREADCALLBACK();
  }
  const intptr_t opened = d.OPENPORT();
  if (opened != ZRK_OK) {
    std::fprintf(stderr, "zrkmon: OPENPORT: %s; devices %lld\n", resultText(opened).c_str(),
                 static_cast<long long>(d.DEVICECOUNT()));
    d.CLOSEPORT();
    return EXIT_OPEN_FAILED;
  }
  if (!o.quiet)
    say("zrkmon: OPENPORT: %s; devices %lld\n", resultText(opened).c_str(),
                static_cast<long long>(d.DEVICECOUNT()));
  if (ss.streams.blocks) {
    readStreams(ss);
    ss.streams.markKey = ss.console.live && !o.quiet && startKeys(ss.console);
    if (!o.quiet) say("zrkmon: markers: %s%s\n", ss.streams.markKey ? "key m, or " : "", markerSignalHint().c_str());
  }
  commandsOk = runCommands(ss);
  ss.log.addCalibration({0, true, ss.calibration});
  if (!o.quiet) {
    say("calibration: %s\n", calibrationText(ss.calibration).c_str());
    // Samples before this moment may have been cut by the command mode.
    say("zrkmon: commands done, stream restarted at %.2f s\n", secondsNow());
  }
  std::fflush(consoleStream());
  return EXIT_OK;
}

// The files and what is said about them once the run is over.
int finishFiles(Session &ss, const Recorder &recorder, double duration) {
  const Options &o = ss.options;
  int status = EXIT_OK;
  if (ss.csv.isOpen()) {
    const std::string name = o.csvToStdout() ? "standard output" : narrow(o.csv);
    // Closing writes a wide row still open: the count comes after it.
    if (ss.csv.close() && !recorder.csvFailed()) {
      say("csv: %s (%llu rows)\n", name.c_str(), ss.csv.rows());
    } else {
      std::fprintf(stderr, "zrkmon: cannot write %s\n", name.c_str());
      status = EXIT_OUTPUT_FAILED;
    }
  }
  if (ss.plot) {
    // The host's events at their arrival, the stream's at their time on
    // the driver's clock: the same origin.
    std::vector<Event> events = ss.log.events();
    events.insert(events.end(), recorder.streamEvents().begin(), recorder.streamEvents().end());
    std::stable_sort(events.begin(), events.end(), [](const Event &a, const Event &b) { return a.t < b.t; });
    if (writeSvg(ss.plot, recorder.plot(), events, duration, o.plotPanels)) {
      say("plot: %s\n", narrow(o.plot).c_str());
    } else {
      std::fprintf(stderr, "zrkmon: cannot write %s\n", narrow(o.plot).c_str());
      status = EXIT_OUTPUT_FAILED;
    }
    ss.plot = nullptr;
  }
  return status;
}

int run(Session &ss) {
  const Options &o = ss.options;
  ZarnikClient &d = ss.driver;
  ss.d2xxPath = checkD2xx();
  if (ss.d2xxPath.empty()) return EXIT_NO_DRIVER;
  if (!openFiles(ss)) {
    removeFiles(ss);
    return EXIT_OUTPUT_FAILED;
  }
  if (!loadDriver(d, o.queue)) {
    removeFiles(ss);
    return EXIT_NO_DRIVER;
  }
  setUpConsole(ss.console);
  // Before any sample can arrive; the driver's clock at the same moment
  // is the origin of the devices' times.
  startCapture(ss.csv.isOpen() || ss.plot, d.DRIVERCLOCK ? d.DRIVERCLOCK() : NAN);
  const std::string start = zrktools::isoTimeNow();
  bool commandsOk = true;
  if (const int failed = startRun(ss, commandsOk)) {
    removeFiles(ss);
    zrktools::freeLibrary(d.module);
    return failed;
  }

  // The D2XX library as the driver loaded it, for the device list.
  const zrktools::Library d2xx = loadedD2xx(ss.d2xxPath);
  const DeviceState devices = readDeviceState(d, d2xx);
  ss.csv.useBlocks(ss.streams.blocks);
  Recorder recorder;
  recorder.start(ss.csv.isOpen() ? &ss.csv : nullptr, runMetadata(ss, devices, start), ss.log, ss.plot != nullptr);
  DeviceWatch watch;
  if (!watch.start(d, d2xx, ss.log, devices))
    std::fprintf(stderr, "zrkmon: no window for device changes (CreateWindowExW failed: %s)\n",
                 watch.error() ? systemMessage(watch.error()).c_str()
                               : "no error code given; is there no window station or display?");

  ss.live.previous = snapshot();
  zrktools::StopSignal displayDone;
  std::thread display, keys;
  if (!o.quiet) display = std::thread(displayLoop, std::ref(ss), std::ref(displayDone));
  if (ss.streams.blocks) {
    markingSession = &ss;
    catchMarkers(insertMarker);
    if (ss.streams.markKey) keys = std::thread(keyLoop, std::ref(ss), std::ref(displayDone));
  }
  if (o.queue)
    runQueue(ss, o.seconds);
  else if (o.crossThread)
    waitForEnd(o.seconds);
  else
    runCallerThread(o.seconds);
  if (o.wide && ss.csv.isOpen()) finishPass(ss, o);
  displayDone.raise();
  if (display.joinable()) display.join();
  if (keys.joinable()) keys.join();
  catchMarkers(nullptr);
  markingSession = nullptr;
  endKeys(ss.console);
  watch.stop();
  releaseD2xx(d2xx);

  const intptr_t count = d.DEVICECOUNT();
  d.CLOSEPORT();
  closeCapture();
  recorder.stop();
  const Snapshot last = snapshot();
  if (ss.console.live && ss.console.drawnLines) say("\n");
  printSummary(ss.mode, ss.log.calibrations(), last, last.t, count, ss.streams, ss.log);
  if (o.queue) say("lost %lld samples (dropped by a full queue)\n", static_cast<long long>(d.LOSTSAMPLES()));
  const int files = finishFiles(ss, recorder, last.t);
  std::fflush(consoleStream());
  zrktools::freeLibrary(d.module);
  if (files != EXIT_OK) return files;
  return commandsOk ? EXIT_OK : EXIT_COMMAND_FAILED;
}

}  // namespace

int zrkmon::zrkmonMain(int argc, wchar_t **argv) {
  Session ss;
  if (!parseOptions(argc, argv, ss.options)) return EXIT_USAGE;
  if (ss.options.csvToStdout()) moveConsoleToStderr();
  switch (ss.options.action) {
    case Options::Help:
      std::fputs(USAGE, stdout);
      return EXIT_OK;
    case Options::Version:
      return printVersions();
    case Options::Scan:
      return scanDevices();
    case Options::Monitor:
      break;
  }
  catchCtrlC();
  return run(ss);
}
