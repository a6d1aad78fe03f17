// Timing harness of libzarnik.so on Linux, natively, against the
// simulator's libftd2xx.so beside it (the driver loads D2XX from its own
// folder, and this program loads the driver from its own).
//
//   zrk_bench_linux list          the runs, one a line:
//                                 "<processes> <run> [<mode>]"
//   zrk_bench_linux RUN [MODE]    one run: "key value" lines on stdout,
//                                 every key ending in "_linux"
//
// The figures follow bench/win/zrk_bench.cpp (the Wine harness): the same
// paced streams through the simulator's bridge model, the same due time,
// the same 50 ms for "in time", latency over every generated frame with a
// frame that never arrived as infinitely late; the block reads' figures
// come from the code both harnesses share (bench/common/block_reads.h). bench/run.sh starts every
// run listed, each process once, and bench/report.py gives each key's
// min, median and max.
//
// A delivery mode cannot be undone while the driver is loaded, so a run
// that delivers samples is started once per mode, in a process of its
// own. On Linux both callback modes call the callback on the run's thread
// of the driver: "callback" is the default mode (INITIALISE alone),
// "cross_thread" the same after SETCROSSTHREADCALLBACK, "queue" the
// sample queue drained by a thread of this program.
#include <dirent.h>
#include <dlfcn.h>
#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <functional>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "bench/common/block_reads.h"
#include "bench/common/paced_frames.h"
#include "include/zarnik.h"
#include "include/zarnik_client.h"
#include "sim/zrksim.h"
#include "sim/zrksim_client.h"

namespace {

// ------------------------------------------------------------- clock, statistics, output

std::int64_t nowNs() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<std::int64_t>(t.tv_sec) * 1000000000 + t.tv_nsec;
}

double msSince(std::int64_t start) { return static_cast<double>(nowNs() - start) * 1e-6; }

void sleepMs(double ms) { std::this_thread::sleep_for(std::chrono::microseconds(static_cast<std::int64_t>(ms * 1000))); }

// One repetition of a figure, its key suffixed "_linux"; a frame that
// never arrived makes a latency "inf".
void figure(const std::string &name, double value) {
  const std::string key = name + "_linux";
  if (std::isinf(value))
    std::printf("%s %sinf\n", key.c_str(), value < 0 ? "-" : "");
  else
    std::printf("%s %.6g\n", key.c_str(), value);
  std::fflush(stdout);
}

int envInt(const char *name, int fallback) {
  const char *text = std::getenv(name);
  return text && *text ? std::atoi(text) : fallback;
}

bool waitUntil(const std::function<bool()> &done, unsigned ms) {
  const std::int64_t end = nowNs() + static_cast<std::int64_t>(ms) * 1000000;
  while (!done()) {
    if (nowNs() >= end) return false;
    sleepMs(1);
  }
  return true;
}

// ------------------------------------------------------------- the driver and the simulator

std::string exeFolder() {
  char path[4096];
  const ssize_t n = readlink("/proc/self/exe", path, sizeof path - 1);
  std::string exe(path, n > 0 ? static_cast<size_t>(n) : 0);
  return exe.substr(0, exe.rfind('/') + 1);
}

struct Loaded {
  ZarnikClient driver;
  ZrkSim sim;
  double loadMs = 0;  // dlopen of the driver
};

Loaded &loaded() {
  static Loaded once = [] {
    Loaded l;
    const std::int64_t start = nowNs();
    void *module = dlopen((exeFolder() + "libzarnik.so").c_str(), RTLD_NOW | RTLD_LOCAL);
    l.loadMs = msSince(start);
    if (!l.driver.bind(module)) {
      std::fprintf(stderr, "cannot bind libzarnik.so beside the harness: %s\n",
                   module ? (l.driver.missing ? l.driver.missing : "?") : dlerror());
      std::exit(2);
    }
    // The driver has loaded the simulator from its folder, which is ours.
    if (!l.sim.bind(dlopen((exeFolder() + "libftd2xx.so").c_str(), RTLD_NOW | RTLD_NOLOAD))) {
      std::fprintf(stderr, "the simulator's libftd2xx.so is not loaded beside the driver\n");
      std::exit(2);
    }
    return l;
  }();
  return once;
}
ZarnikClient &driver() { return loaded().driver; }
ZrkSim &sim() { return loaded().sim; }

void addBenchDevice() {
  sim().Reset();
  sim().AddDevice("ZRK bench");
  sim().SetReply(1, "GAIN?", "1.0\r", 4, 0, 1);
  sim().SetReply(1, "OFFS?", "0.0\r", 4, 0, 1);
}

// ------------------------------------------------------------- CPU time, from Linux's account

// Every thread of this process, by thread id: its run time in nanoseconds
// (the first field of /proc/self/task/<tid>/schedstat) and its name. The
// driver names its threads "zrk ..."; this program names its own
// "bench ..." and its main thread keeps the program's name; the others
// are the simulator's (the thread of a scenario's timed statements; its
// streams and bridge model run inside the calls that look at a device,
// on the caller's thread: the driver's, for its reads).
struct Task {
  std::uint64_t ns = 0;
  std::string name;
};
using TaskTimes = std::map<std::string, Task>;

std::string readLine(const std::string &path) {
  std::ifstream f(path);
  std::string line;
  std::getline(f, line);
  return line;
}

TaskTimes taskTimes() {
  TaskTimes out;
  DIR *tasks = opendir("/proc/self/task");
  while (dirent *entry = tasks ? readdir(tasks) : nullptr) {
    if (entry->d_name[0] == '.') continue;
    const std::string dir = std::string("/proc/self/task/") + entry->d_name;
    const std::string stat = readLine(dir + "/schedstat");
    if (stat.empty()) continue;
    out[entry->d_name] = {std::strtoull(stat.c_str(), nullptr, 10), readLine(dir + "/comm")};
  }
  if (tasks) closedir(tasks);
  return out;
}

enum class Owner { Driver, Harness, Simulator };

Owner ownerOf(const std::string &tid, const Task &t) {
  if (t.name.rfind("zrk ", 0) == 0) return Owner::Driver;
  if (t.name.rfind("bench ", 0) == 0 || tid == std::to_string(getpid())) return Owner::Harness;
  return Owner::Simulator;
}

// What the threads ran between two readings, by owner: those in both by
// the difference, those started since in full. A thread that ended in
// between takes its time with it (the readings are taken while the
// stream's threads run).
struct CpuSplit {
  double all = 0, driver = 0, harness = 0, simulator = 0;  // seconds
};

CpuSplit secondsRun(const TaskTimes &from, const TaskTimes &to) {
  CpuSplit out;
  for (const auto &[tid, t] : to) {
    const auto was = from.find(tid);
    const double s = static_cast<double>(was == from.end() ? t.ns : t.ns - std::min(t.ns, was->second.ns)) * 1e-9;
    out.all += s;
    switch (ownerOf(tid, t)) {
      case Owner::Driver:
        out.driver += s;
        break;
      case Owner::Harness:
        out.harness += s;
        break;
      case Owner::Simulator:
        out.simulator += s;
        break;
    }
  }
  return out;
}

double processCpuSeconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// ------------------------------------------------------------- delivery modes

enum class Mode { None, Callback, CrossThread, Queue };

const char *modeName(Mode mode) {
  switch (mode) {
    case Mode::Callback:
      return "callback";
    case Mode::CrossThread:
      return "cross_thread";
    case Mode::Queue:
      return "queue";
    default:
      return "";
  }
}

// Every sample goes to the current sink, whichever way it arrives: through
// the callback, or from the thread that drains the queue. A timed sink
// gets each sample's arrival time; the others get 0 and cost no clock
// read, as a host's callback would.
struct Sink {
  void (*take)(int32_t channel, float value, std::int64_t when);
  bool timed;
};

std::atomic<std::uint64_t> discarded{0};
void discardSample(int32_t, float, std::int64_t) { discarded.fetch_add(1, std::memory_order_relaxed); }
const Sink DISCARD{discardSample, false};

std::atomic<const Sink *> sink{&DISCARD};
void setSink(const Sink &s) { sink.store(&s, std::memory_order_release); }

void onSample(int32_t channel, float value) {
  const Sink *s = sink.load(std::memory_order_acquire);
  s->take(channel, value, s->timed ? nowNs() : 0);
}

// Waits until no sample has come for 100 ms (at most 30 s).
void waitQuiet() {
  for (int i = 0; i < 300; ++i) {
    const std::uint64_t before = discarded.load();
    sleepMs(100);
    if (discarded.load() == before) return;
  }
}

struct Delivery {
  Mode mode = Mode::None;
  std::thread drainer;  // queue mode
  std::atomic<bool> stopDrain{false};
} delivery;

// The host of the queue mode: drains in blocks of up to 4096 samples.
void drainQueue() {
  pthread_setname_np(pthread_self(), "bench drain");
  std::vector<int32_t> channels(4096);
  std::vector<float> values(4096);
  while (!delivery.stopDrain.load()) {
    const auto n = static_cast<int32_t>(driver().READSAMPLES(channels.data(), values.data(), 4096, 20));
    if (n <= 0) {
      if (n < 0) sleepMs(1);
      continue;
    }
    const Sink *s = sink.load(std::memory_order_acquire);
    const std::int64_t when = s->timed ? nowNs() : 0;
    for (int32_t i = 0; i < n; ++i) s->take(channels[i], values[i], when);
  }
}

// A clean start for the next stream: what the last one left is drained
// away, and OPENPORT's start-up purges the device's queue. CLOSEPORT
// joins the driver's threads, so no callback follows it.
bool reopenDelivery() {
  setSink(DISCARD);
  driver().CLOSEPORT();
  waitQuiet();
  const intptr_t rc = driver().OPENPORT();
  if (rc != 0) std::fprintf(stderr, "OPENPORT gave %ld\n", static_cast<long>(rc));
  if (delivery.mode == Mode::Queue) driver().LOSTSAMPLES();
  return rc == 0;
}

void closeDelivery() {
  setSink(DISCARD);
  driver().CLOSEPORT();
  waitQuiet();
}

// ------------------------------------------------------------- a paced stream, as a device sends it

// The bookkeeping (bench/common/paced_frames.h) counts in nanoseconds.
bench::PacedFrames paced;
struct {
  TaskTimes start, end;  // at the start and when the last frame fell due
  double processStart = 0, processEnd = 0;
} pacedCpu;

void recordPaced(int32_t channel, float value, std::int64_t when) { bench::recordFrame(paced, channel, value, when); }
const Sink PACED{recordPaced, true};

// Starts the stream and watches it until the last measured frame is due:
// the backlog (frames the device sent that the host has not taken yet)
// every 100 ms. The simulator works out what the device sent whenever it
// is looked at, so the count it gives is the schedule's at that moment.
// The CPU readings bracket the stream.
void watchPaced() {
  pacedCpu.start = taskTimes();
  pacedCpu.processStart = processCpuSeconds();
  paced.t0 = nowNs();
  sim().StreamStart(1, paced.rate, 0xFF, SIM_WAVE_SEQUENCE, 0);
  const auto end = static_cast<std::int64_t>(bench::dueTicks(paced, paced.frames - 1));
  for (;;) {
    const std::int64_t now = nowNs();
    if (now >= end) break;
    sleepMs(std::clamp(static_cast<double>(end - now) * 1e-6, 1.0, 100.0));
    bench::noteBacklog(paced, sim().StreamSent(1));
  }
  paced.deliveredAtEnd = paced.delivered.load();
  pacedCpu.processEnd = processCpuSeconds();
  pacedCpu.end = taskTimes();
}

struct PacedResult {
  bool ran = false;
  double ratio = 0;          // delivered within 50 ms of due / generated
  double deliveredPerS = 0;  // the rate delivered by the time the last frame was due
  bool lossless = false;     // every frame once, in order and in time
  CpuSplit cpu;              // over the stream, by owner (seconds)
  double processCpuSeconds = 0;
  std::vector<double> latencyMs;  // every generated frame; +inf for one that never arrived
};

PacedResult runPaced(double rate, double seconds) {
  PacedResult out;
  if (!reopenDelivery()) return out;
  bench::resetPaced(paced, rate, seconds, 1e9);
  const std::uint64_t droppedBefore = sim().Dropped(1);

  setSink(PACED);
  watchPaced();
  waitUntil([] { return paced.delivered.load() >= paced.frames; }, bench::GRACE_MS);
  sim().StreamStop(1);
  const intptr_t lost = delivery.mode == Mode::Queue ? driver().LOSTSAMPLES() : 0;
  closeDelivery();

  std::uint64_t inTime = 0;
  out.latencyMs = bench::latenciesMs(paced, inTime);
  if (envInt("ZRK_BENCH_TRACE", 0)) bench::traceBySecond(paced, out.latencyMs);
  out.ran = true;
  out.ratio = static_cast<double>(inTime) / static_cast<double>(paced.frames);
  out.deliveredPerS = static_cast<double>(paced.deliveredAtEnd) / seconds;
  out.cpu = secondsRun(pacedCpu.start, pacedCpu.end);
  out.processCpuSeconds = pacedCpu.processEnd - pacedCpu.processStart;
  out.lossless = inTime == paced.frames && paced.outOfOrder.load() == 0 && paced.foreign.load() == 0 &&
                 sim().Dropped(1) == droppedBefore && lost == 0;
  bench::printPacedRun(paced, modeName(delivery.mode), seconds, out.ratio, out.lossless);
  std::fprintf(stderr, "; CPU %.3f s (driver %.3f, simulator %.3f, harness %.3f)\n", out.cpu.all, out.cpu.driver,
               out.cpu.simulator, out.cpu.harness);
  return out;
}

// ------------------------------------------------------------- figures

// The full line rate for 10 s: the share delivered in time, the latency of
// every frame, and the CPU a sample costs: the whole process (every
// thread: the driver's, which run the simulator's stream and bridge model
// in their calls, and this program's), and of that the driver's threads
// and the simulator's own.
// ZRK_BENCH_LINE_RUNS repeats it.
void lineRate(Mode mode) {
  const std::string m = modeName(mode);
  for (int r = 0; r < envInt("ZRK_BENCH_LINE_RUNS", 1); ++r) {
    const PacedResult full = runPaced(bench::LINE_RATE, 10);
    if (!full.ran) return;
    figure("line_rate_ratio_" + m, full.ratio);
    figure("line_rate_lossless_" + m, full.lossless ? 1 : 0);
    figure("latency_line_rate_p50_ms_" + m, bench::quantile(full.latencyMs, 0.5));
    figure("latency_line_rate_p99_ms_" + m, bench::quantile(full.latencyMs, 0.99));
    const double samples = full.deliveredPerS * 10;
    if (samples > 0) {
      figure("delivery_cpu_us_per_sample_" + m, full.cpu.all * 1e6 / samples);
      figure("driver_threads_cpu_us_per_sample_" + m, full.cpu.driver * 1e6 / samples);
      figure("simulator_threads_cpu_us_per_sample_" + m, full.cpu.simulator * 1e6 / samples);
      figure("harness_threads_cpu_us_per_sample_" + m, full.cpu.harness * 1e6 / samples);
      figure("process_cputime_us_per_sample_" + m, full.processCpuSeconds * 1e6 / samples);
    }
  }
}

// Opens device 1 in the run's mode, streams, and closes.
int runDelivery(Mode mode) {
  ZarnikClient &d = driver();
  addBenchDevice();
  sim().LogIdlePolls(0);
  // Room for any backlog a run builds: what the device sent is never
  // dropped, only late.
  sim().SetQueueLimit(1, 64u << 20);
  delivery.mode = mode;
  if (mode == Mode::Queue) {
    if (d.SETQUEUEMODE(0) != 0) {
      std::fprintf(stderr, "SETQUEUEMODE failed\n");
      return 1;
    }
  } else {
    d.INITIALISE(onSample);
    if (mode == Mode::CrossThread) d.SETCROSSTHREADCALLBACK();
  }
  if (d.OPENPORT() != 0) {
    std::fprintf(stderr, "OPENPORT failed\n");
    return 1;
  }
  if (mode == Mode::Queue) delivery.drainer = std::thread(drainQueue);
  lineRate(mode);
  d.CLOSEPORT();
  if (delivery.drainer.joinable()) {
    delivery.stopDrain.store(true);
    delivery.drainer.join();
  }
  figure(std::string("handle_faults_") + modeName(mode), sim().HandleFaults());
  return 0;
}

// The driver's load, the first OPENPORT in this process, OPENPORT again
// and again (each ending the run before it and starting its own thread),
// one that selects the cross-thread mode, and READCOMMAND("GAIN") round
// trips against a device that answers at once.
int runStartup() {
  ZarnikClient &d = driver();
  figure("driver_load_ms", loaded().loadMs);
  addBenchDevice();
  d.INITIALISE(nullptr);
  std::int64_t start = nowNs();
  if (d.OPENPORT() == 0) figure("openport_cold_ms", msSince(start));
  for (int i = 0; i < 9; ++i) {
    d.CLOSEPORT();
    start = nowNs();
    if (d.OPENPORT() == 0) figure("openport_startup_ms", msSince(start));
  }
  int failures = 0;
  for (int block = 0; block < 2; ++block) {
    std::vector<double> ms;
    for (int i = 0; i < 80; ++i) {
      float value = 0;
      const std::int64_t t = nowNs();
      if (d.READCOMMAND(u"GAIN", &value) != 0 || value != 1.0f) ++failures;
      ms.push_back(msSince(t));
    }
    figure("command_roundtrip_median_ms", bench::median(ms));
    figure("command_roundtrip_p99_ms", bench::quantile(ms, 0.99));
  }
  figure("command_failures", failures);
  d.CLOSEPORT();
  d.SETCROSSTHREADCALLBACK();
  start = nowNs();
  if (d.OPENPORT() == 0) figure("openport_startup_cross_thread_ms", msSince(start));
  d.CLOSEPORT();
  figure("handle_faults_startup", sim().HandleFaults());
  return 0;
}

// What a wake-up costs on this machine: a bare thread that only sleeps
// 1 ms at a time (as a pacing thread would tick) and one that sleeps
// 3 ms at a time (the driver's poll interval), each for 2 s; then the
// driver's threads and the whole process while device 1 is open (default
// mode) and silent, over 3 s.
double bareSleeperPercent(double sleepMsEach, double seconds) {
  double percent = NAN;
  std::thread t([&] {
    pthread_setname_np(pthread_self(), "bench sleeper");
    timespec c0{}, c1{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &c0);
    const std::int64_t start = nowNs();
    const auto end = start + static_cast<std::int64_t>(seconds * 1e9);
    while (nowNs() < end) sleepMs(sleepMsEach);
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &c1);
    const double cpu = static_cast<double>(c1.tv_sec - c0.tv_sec) + static_cast<double>(c1.tv_nsec - c0.tv_nsec) * 1e-9;
    percent = cpu / (static_cast<double>(nowNs() - start) * 1e-9) * 100.0;
  });
  t.join();
  return percent;
}

int runIdle() {
  figure("bare_sleep1_loop_cpu_percent", bareSleeperPercent(1, 2));
  figure("bare_sleep3_loop_cpu_percent", bareSleeperPercent(3, 2));
  ZarnikClient &d = driver();
  addBenchDevice();
  d.INITIALISE(onSample);
  if (d.OPENPORT() != 0) return 1;
  sleepMs(200);
  const TaskTimes before = taskTimes();
  const std::int64_t start = nowNs();
  sleepMs(3000);
  const TaskTimes after = taskTimes();
  const double wall = static_cast<double>(nowNs() - start) * 1e-9;
  const CpuSplit cpu = secondsRun(before, after);
  figure("driver_idle_cpu_percent", cpu.driver / wall * 100.0);
  figure("process_idle_cpu_percent", cpu.all / wall * 100.0);
  d.CLOSEPORT();
  return 0;
}

// ------------------------------------------------------------- block reads

// The queue mode's block reads (bench/common/block_reads.h), with the
// whole process's CPU as the delivery figures count it.
int runBlocks() {
  TaskTimes mark;
  bench::BlockHost host{driver(),
                        sim(),
                        figure,
                        [&] { mark = taskTimes(); },
                        [&] { return secondsRun(mark, taskTimes()).all; },
                        envInt("ZRK_BENCH_LINE_RUNS", 1),
                        static_cast<double>(envInt("ZRK_BENCH_DRIFT_SECONDS", 60))};
  bench::blockFigures(host);
  return 0;
}

// ------------------------------------------------------------- the runs

const Mode DELIVERY_MODES[] = {Mode::Callback, Mode::CrossThread, Mode::Queue};
constexpr int STARTUP_PROCESSES = 3;

int listRuns() {
  std::printf("%d startup\n", STARTUP_PROCESSES);
  std::printf("1 idle\n");
  for (Mode m : DELIVERY_MODES) std::printf("1 linerate %s\n", modeName(m));
  std::printf("1 blocks\n");
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  const std::string what = argc > 1 ? argv[1] : "";
  if (what == "list") return listRuns();
  if (what == "startup") return runStartup();
  if (what == "idle") return runIdle();
  if (what == "blocks") return runBlocks();
  if (what == "linerate") {
    const std::string mode = argc > 2 ? argv[2] : "";
    for (Mode m : DELIVERY_MODES)
      if (mode == modeName(m)) return runDelivery(m);
  }
  std::fprintf(stderr, "usage: zrk_bench_linux list | RUN [MODE]  (the runs and modes: zrk_bench_linux list)\n");
  return 2;
}
