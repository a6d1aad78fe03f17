// Timing harness of the driver under Wine, against the simulator.
//
//   zrk_bench.exe delivery caller|cross   sample delivery, bare SendMessageW
//                                         round trips, callback latency
//   zrk_bench.exe commands                command round trip, OPENPORT start-up
//   zrk_bench.exe idle                    the reader's CPU time while silent
//   zrk_bench.exe interleave [rate]       what commands cost a running stream
//
// Each run prints one line per figure, "name value", medians of a few
// repetitions; bench/report.py gathers them. The delivery mode is fixed
// for as long as the driver is loaded, so each mode runs in a process of
// its own.
#include <windows.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tests/win/fixture.h"

namespace {

double qpcFrequency() {
  LARGE_INTEGER f;
  QueryPerformanceFrequency(&f);
  return static_cast<double>(f.QuadPart);
}

std::int64_t qpcNow() {
  LARGE_INTEGER t;
  QueryPerformanceCounter(&t);
  return t.QuadPart;
}

double secondsBetween(std::int64_t a, std::int64_t b) {
  static const double frequency = qpcFrequency();
  return static_cast<double>(b - a) / frequency;
}

double median(std::vector<double> v) {
  if (v.empty()) return NAN;
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// The value at fraction q of the sorted data (nearest rank).
double quantile(std::vector<double> v, double q) {
  if (v.empty()) return NAN;
  std::sort(v.begin(), v.end());
  size_t rank = static_cast<size_t>(std::ceil(q * static_cast<double>(v.size())));
  rank = std::clamp<size_t>(rank, 1, v.size());
  return v[rank - 1];
}

void figure(const char *name, double value) {
  std::printf("%s %.6g\n", name, value);
  std::fflush(stdout);
}

void calibrateUnit() {
  sim().SetReply(1, "GAIN?", "1.0\r", 4, 0, 1);
  sim().SetReply(1, "OFFS?", "0.0\r", 4, 0, 1);
}

// ------------------------------------------------------------- delivery

// What the callback saw. The callback runs on one thread at a time (the
// reader waits for each sample), so plain counters are enough; they are
// atomics only because the orchestrating thread reads them.
struct Tally {
  std::atomic<std::uint64_t> count{0};
  std::atomic<std::uint64_t> wrong{0};
  std::atomic<std::int64_t> first{0};
  std::atomic<std::int64_t> last{0};
  // The count at which the run is complete: only the first and the last
  // sample read the clock, so the callback costs the same as a host's.
  std::uint64_t expected = 0;
  // Set by the last sample, so that the orchestrating thread sleeps
  // through the drain instead of polling beside it.
  HANDLE done = nullptr;
  std::uint32_t next[9] = {};
  // Latency probes: value v = group * 9 + i; the first frame of a group
  // records its arrival.
  std::vector<std::int64_t> *probeArrival = nullptr;
  std::atomic<bool> probing{false};
} tally;

// A new sequence starts at 0 on every channel; a burst of the running one
// goes on where the last burst ended.
void resetTally(bool newSequence) {
  tally.count.store(0);
  tally.wrong.store(0);
  tally.first.store(0);
  tally.last.store(0);
  if (newSequence) std::memset(tally.next, 0, sizeof tally.next);
}

void ZRK_CALL countSample(int32_t channel, float value) {
  if (tally.probing.load(std::memory_order_relaxed)) {
    const auto v = static_cast<std::uint32_t>(value);
    if (v % 9 == 0 && v / 9 < tally.probeArrival->size()) (*tally.probeArrival)[v / 9] = qpcNow();
    tally.count.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  const std::uint64_t seen = tally.count.load(std::memory_order_relaxed);
  if (seen == 0) tally.first.store(qpcNow(), std::memory_order_relaxed);
  if (seen + 1 == tally.expected) {
    tally.last.store(qpcNow(), std::memory_order_relaxed);
    SetEvent(tally.done);
  }
  if (channel < 1 || channel > 8 || value != static_cast<float>(tally.next[channel])) {
    tally.wrong.fetch_add(1, std::memory_order_relaxed);
  }
  if (channel >= 1 && channel <= 8) tally.next[channel] = static_cast<std::uint32_t>(value) + 1;
  tally.count.fetch_add(1, std::memory_order_release);
}

bool waitFor(const std::function<bool()> &done, unsigned ms) { return waitUntil(done, ms); }

// Bare SendMessageW round trips from this thread to the driver's window,
// i.e. to the thread that runs the callback: WM_NULL, which the window
// procedure passes to DefWindowProcW.
double sendRoundTripsPerSecond(HWND window, int n) {
  for (int i = 0; i < 200; ++i) SendMessageW(window, WM_NULL, 0, 0);
  const std::int64_t start = qpcNow();
  for (int i = 0; i < n; ++i) SendMessageW(window, WM_NULL, 0, 0);
  return n / secondsBetween(start, qpcNow());
}

struct DeliveryRun {
  double rate = 0;
  bool whole = false;
};

// A burst of `frames` (a multiple of 8) sequence frames on eight channels
// is queued at once; the rate is how fast the callbacks drain it, first to
// last. Nothing lost: every frame arrives, each channel counting on by one.
// The stream runs at a rate so low that only the bursts count, started once
// before the bare round trips are measured too: the simulator's generator
// thread then wakes every millisecond during both.
DeliveryRun burstDrain(std::uint64_t frames) {
  resetTally(false);
  tally.expected = frames;
  if (!tally.done) tally.done = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  ResetEvent(tally.done);
  sim().StreamBurst(1, frames);
  DeliveryRun run;
  WaitForSingleObject(tally.done, 120000);
  const bool arrived = waitFor([&] { return tally.count.load() >= frames; }, 1000);
  const double seconds = secondsBetween(tally.first.load(), tally.last.load());
  run.rate = seconds > 0 ? static_cast<double>(frames - 1) / seconds : 0;
  run.whole = arrived && tally.count.load() == frames && tally.wrong.load() == 0 && sim().Dropped(1) == 0;
  return run;
}

// A paced stream at `rate` for `seconds`: true when every frame arrived.
bool pacedWhole(double rate, double seconds) {
  sim().StreamStop(1);
  resetTally(true);
  const auto frames = static_cast<std::uint64_t>(rate * seconds) / 8 * 8;
  sim().StreamStart(1, rate, 0xFF, SIM_WAVE_SEQUENCE, frames);
  waitFor([&] { return sim().StreamSent(1) >= frames; }, static_cast<unsigned>(seconds * 1000 * 4 + 5000));
  // The tail of 50 bytes or fewer stays queued until more arrives.
  waitFor([&] { return tally.count.load() + 8 >= frames; }, 5000);
  const std::uint64_t got = tally.count.load();
  const std::uint64_t missing = frames - std::min(frames, got);
  return missing * 6 <= 50 && tally.wrong.load() == 0 && sim().Dropped(1) == 0;
}

// Nine frames (54 bytes, more than the reader's 50-byte threshold) at a
// time, at a moderate pace; the latency of a group is from just before it
// is pushed to the first of its callbacks.
std::vector<double> callbackLatenciesMs(int groups) {
  sim().StreamStop(1);
  std::vector<std::int64_t> pushed(groups, 0), arrived(groups, 0);
  tally.probeArrival = &arrived;
  tally.count.store(0);
  tally.probing.store(true);
  std::uint32_t seed = 12345;
  for (int gIndex = 0; gIndex < groups; ++gIndex) {
    std::uint8_t bytes[54];
    for (int i = 0; i < 9; ++i) sim().EncodeFrame(1, static_cast<float>(gIndex * 9 + i), bytes + 6 * i);
    const std::uint64_t before = tally.count.load();
    pushed[gIndex] = qpcNow();
    sim().Push(1, bytes, sizeof bytes);
    waitFor([&] { return tally.count.load() >= before + 9; }, 2000);
    // 5..14 ms apart, so that the pushes fall at every phase of the poll.
    seed = seed * 1103515245u + 12345u;
    Sleep(5 + (seed >> 16) % 10);
  }
  tally.probing.store(false);
  std::vector<double> ms;
  for (int gIndex = 0; gIndex < groups; ++gIndex)
    if (arrived[gIndex]) ms.push_back(secondsBetween(pushed[gIndex], arrived[gIndex]) * 1000.0);
  figure("latency_lost_groups", groups - static_cast<double>(ms.size()));
  return ms;
}

struct DeliveryContext {
  bool cross = false;
  HWND window = nullptr;
  DWORD hostThread = 0;
  int result = 0;
};

DWORD WINAPI deliveryOrchestrator(void *arg) {
  auto *ctx = static_cast<DeliveryContext *>(arg);
  const char *mode = ctx->cross ? "cross_thread" : "caller_thread";
  char name[96];
  sim().SetQueueLimit(1, 64u << 20);
  sim().LogIdlePolls(0);

  // Short pairs, many of them: the machine's speed drifts (other work on
  // it, the host's scheduler), so each burst is compared with bare round
  // trips measured right around it, and the median ratio is taken.
  constexpr std::uint64_t BURST = 3000;
  constexpr int SENDS = 2000;
  constexpr int REPS = 21;
  std::vector<double> bare, delivered, ratios;
  bool whole = true;
  resetTally(true);
  sim().StreamStart(1, 0.001, 0xFF, SIM_WAVE_SEQUENCE, 0);
  for (int r = 0; r < REPS; ++r) {
    sim().LogClear();
    const double b = sendRoundTripsPerSecond(ctx->window, SENDS);
    const DeliveryRun d = burstDrain(BURST);
    whole = whole && d.whole;
    // The bare rate on both sides of the burst, against drift of the
    // machine's speed during the run.
    const double b2 = sendRoundTripsPerSecond(ctx->window, SENDS);
    const double bareRate = (b + b2) / 2;
    std::fprintf(stderr, "%s rep %d: bare %.0f/%.0f per s, delivered %.0f per s\n", mode, r, b, b2, d.rate);
    bare.push_back(bareRate);
    delivered.push_back(d.rate);
    ratios.push_back(d.rate / bareRate);
  }
  std::snprintf(name, sizeof name, "send_roundtrips_per_s_%s", mode);
  figure(name, median(bare));
  std::snprintf(name, sizeof name, "delivery_samples_per_s_%s", mode);
  figure(name, median(delivered));
  std::snprintf(name, sizeof name, "delivery_ratio_%s", mode);
  figure(name, median(ratios));
  // What the driver adds to a bare round trip, per sample.
  std::snprintf(name, sizeof name, "delivery_overhead_us_%s", mode);
  figure(name, (1.0 / median(delivered) - 1.0 / median(bare)) * 1e6);
  std::snprintf(name, sizeof name, "delivery_whole_%s", mode);
  figure(name, whole ? 1 : 0);

  // The rate found holds as a paced stream, nothing lost.
  const double paced = std::floor(median(delivered) * 0.9 / 8) * 8;
  std::snprintf(name, sizeof name, "paced_rate_%s", mode);
  figure(name, paced);
  std::snprintf(name, sizeof name, "paced_whole_%s", mode);
  figure(name, pacedWhole(paced, 3.0) ? 1 : 0);

  const std::vector<double> latency = callbackLatenciesMs(400);
  std::snprintf(name, sizeof name, "latency_median_ms_%s", mode);
  figure(name, median(latency));
  std::snprintf(name, sizeof name, "latency_p99_ms_%s", mode);
  figure(name, quantile(latency, 0.99));

  std::snprintf(name, sizeof name, "handle_faults_%s", mode);
  figure(name, sim().HandleFaults());
  if (ctx->hostThread) PostThreadMessageW(ctx->hostThread, WM_QUIT, 0, 0);
  return 0;
}

int runDelivery(bool cross) {
  DriverApi &d = driver();
  sim().Reset();
  sim().AddDevice("ZRK bench");
  calibrateUnit();
  d.INITIALISE(countSample);
  if (cross) d.SETCROSSTHREADCALLBACK();
  if (d.OPENPORT() != 0) {
    std::fprintf(stderr, "OPENPORT failed\n");
    return 1;
  }
  DeliveryContext ctx;
  ctx.cross = cross;
  if (cross) {
    ctx.window = FindWindowW(nullptr, L"Events");
  } else {
    wchar_t title[32];
    wsprintfW(title, L"ZRK%lu", GetCurrentThreadId());
    ctx.window = FindWindowW(L"ZRK", title);
    ctx.hostThread = GetCurrentThreadId();
  }
  if (!ctx.window) {
    std::fprintf(stderr, "no driver window\n");
    return 1;
  }
  // Make sure this thread has a message queue before the orchestrator
  // posts its WM_QUIT to it.
  MSG msg;
  PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE);
  HANDLE worker = CreateThread(nullptr, 0, deliveryOrchestrator, &ctx, 0, nullptr);
  if (cross) {
    WaitForSingleObject(worker, INFINITE);
  } else {
    // The host's message loop: sent messages (every sample) are handled
    // inside GetMessageW.
    while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
    WaitForSingleObject(worker, INFINITE);
  }
  CloseHandle(worker);
  d.CLOSEPORT();
  return ctx.result;
}

// ------------------------------------------------------------- commands

int runCommands() {
  DriverApi &d = driver();
  sim().Reset();
  sim().AddDevice("ZRK bench");
  d.INITIALISE(nullptr);

  std::vector<double> startup;
  for (int i = 0; i < 9; ++i) {
    d.CLOSEPORT();
    const std::int64_t start = qpcNow();
    const intptr_t rc = d.OPENPORT();
    startup.push_back(secondsBetween(start, qpcNow()) * 1000.0);
    if (rc != 0) {
      std::fprintf(stderr, "OPENPORT gave %ld\n", static_cast<long>(rc));
      return 1;
    }
  }
  figure("openport_startup_ms", median(startup));
  figure("openport_startup_min_ms", *std::min_element(startup.begin(), startup.end()));
  // What the start-up prescribes itself: the two 50 ms pauses of command
  // mode around the empty command.
  figure("openport_prescribed_sleep_ms", 100);

  std::vector<double> roundTrip;
  float value = 0;
  int failures = 0;
  for (int i = 0; i < 400; ++i) {
    const std::int64_t start = qpcNow();
    if (d.READCOMMAND(L"GAIN", &value) != 0 || value != 2.0f) ++failures;
    roundTrip.push_back(secondsBetween(start, qpcNow()) * 1000.0);
  }
  figure("command_roundtrip_median_ms", median(roundTrip));
  figure("command_roundtrip_p99_ms", quantile(roundTrip, 0.99));
  figure("command_failures", failures);
  // For comparison: the 1 ms pause the exchange makes before it looks at
  // what it has gathered, as the system timer actually grants it.
  std::vector<double> sleeps;
  timeBeginPeriod(1);
  for (int i = 0; i < 200; ++i) {
    const std::int64_t start = qpcNow();
    Sleep(1);
    sleeps.push_back(secondsBetween(start, qpcNow()) * 1000.0);
  }
  figure("sleep1_median_ms", median(sleeps));
  figure("handle_faults_commands", sim().HandleFaults());
  d.CLOSEPORT();
  return failures ? 1 : 0;
}

// ------------------------------------------------------------- idle reader

std::uint64_t fileTimeTicks(const FILETIME &t) {
  return (static_cast<std::uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
}

bool threadCpu(HANDLE thread, std::uint64_t &ticks) {
  FILETIME created, exited, kernel, user;
  if (!GetThreadTimes(thread, &created, &exited, &kernel, &user)) return false;
  ticks = fileTimeTicks(kernel) + fileTimeTicks(user);
  return true;
}

std::uint64_t processCpu() {
  FILETIME created, exited, kernel, user;
  GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user);
  return fileTimeTicks(kernel) + fileTimeTicks(user);
}

std::atomic<bool> stopSleeper{false};

DWORD WINAPI sleeperLoop(void *) {
  while (!stopSleeper.load()) Sleep(3);
  return 0;
}

int runIdle() {
  DriverApi &d = driver();
  sim().Reset();
  sim().AddDevice("ZRK bench");
  d.INITIALISE(countSample);
  d.SETCROSSTHREADCALLBACK();
  if (d.OPENPORT() != 0) return 1;
  // The reader is the thread whose queue polls the simulator logs.
  Sleep(200);
  DWORD reader = 0;
  for (const SimCall &c : simCalls("FT_GetQueueStatus"))
    if (c.thread != GetCurrentThreadId()) reader = c.thread;
  HANDLE thread = reader ? OpenThread(THREAD_QUERY_LIMITED_INFORMATION, FALSE, reader) : nullptr;

  // The polls are counted over one second of their own: logging each one
  // writes into the simulator's log, whose pages are fresh, and that is not
  // the reader's cost, so the CPU time is taken with idle polls unlogged.
  sim().LogClear();
  const std::int64_t countStart = qpcNow();
  Sleep(1000);
  const double countWall = secondsBetween(countStart, qpcNow());
  const std::uint64_t polls = simCalls("FT_GetQueueStatus").size();
  sim().LogIdlePolls(0);

  // The platform's floor beside it: a bare thread that only sleeps 3 ms at
  // a time (the reader's poll interval, at the same 1 ms timer resolution).
  stopSleeper.store(false);
  timeBeginPeriod(1);
  HANDLE sleeper = CreateThread(nullptr, 0, sleeperLoop, nullptr, 0, nullptr);
  Sleep(200);

  // Thread times advance in steps of 10 ms under Wine, 0.17 % of a core
  // over a window of 6 s; the median of three windows is taken, both
  // threads measured over the same windows.
  constexpr DWORD WINDOW_MS = 6000;
  std::vector<double> readerPercent, sleeperPercent, processPercent;
  bool perThread = thread != nullptr;
  for (int w = 0; w < 3; ++w) {
    std::uint64_t r0 = 0, r1 = 0, s0 = 0, s1 = 0;
    perThread = perThread && threadCpu(thread, r0);
    threadCpu(sleeper, s0);
    const std::uint64_t p0 = processCpu();
    const std::int64_t start = qpcNow();
    Sleep(WINDOW_MS);
    const double wall = secondsBetween(start, qpcNow());
    const std::uint64_t p1 = processCpu();
    threadCpu(sleeper, s1);
    perThread = perThread && threadCpu(thread, r1);
    // FILETIME ticks are 100 ns.
    readerPercent.push_back(static_cast<double>(r1 - r0) * 1e-7 / wall * 100.0);
    sleeperPercent.push_back(static_cast<double>(s1 - s0) * 1e-7 / wall * 100.0);
    processPercent.push_back(static_cast<double>(p1 - p0) * 1e-7 / wall * 100.0);
  }
  stopSleeper.store(true);
  WaitForSingleObject(sleeper, INFINITE);
  CloseHandle(sleeper);
  if (thread) CloseHandle(thread);

  figure("reader_polls_per_s", static_cast<double>(polls) / countWall);
  // The process figure includes the bare sleeper's time.
  figure("process_idle_cpu_percent", median(processPercent));
  // Without per-thread times the process's whole time stands for the
  // reader's (the other threads are asleep meanwhile).
  figure("reader_idle_cpu_percent", perThread ? median(readerPercent) : median(processPercent));
  figure("reader_thread_times_available", perThread ? 1 : 0);
  figure("bare_sleep3_loop_cpu_percent", median(sleeperPercent));
  d.CLOSEPORT();
  return 0;
}

// ------------------------------------------------------------- commands during a stream

// Global frame index of a sequence stream over all eight channels: frame i
// is channel i % 8 + 1 carrying i / 8. Frames missing from the index are
// lost; an index that goes back is a wrong sample.
struct Gaps {
  std::atomic<std::uint64_t> next{0};
  std::atomic<std::uint64_t> lost{0};
  std::atomic<std::uint64_t> wrong{0};
  std::atomic<std::uint64_t> count{0};
} gaps;

void ZRK_CALL gapSample(int32_t channel, float value) {
  const double index = static_cast<double>(value) * 8 + (channel - 1);
  const std::uint64_t next = gaps.next.load(std::memory_order_relaxed);
  if (channel < 1 || channel > 8 || value < 0 || value != std::floor(value) || index < static_cast<double>(next)) {
    gaps.wrong.fetch_add(1, std::memory_order_relaxed);
  } else {
    const auto i = static_cast<std::uint64_t>(index);
    gaps.lost.fetch_add(i - next, std::memory_order_relaxed);
    gaps.next.store(i + 1, std::memory_order_relaxed);
  }
  gaps.count.fetch_add(1, std::memory_order_release);
}

// What a command costs a running stream of `rate` frames/s: a plain
// READCOMMAND in the middle of the stream, and the same inside COMMANDMODE
// ... EXECUTECOMMAND("RST"). Cross-thread delivery, so this thread is free
// to time the commands.
int runInterleave(double rate) {
  DriverApi &d = driver();
  sim().Reset();
  sim().AddDevice("ZRK bench");
  calibrateUnit();
  d.INITIALISE(gapSample);
  d.SETCROSSTHREADCALLBACK();
  if (d.OPENPORT() != 0) return 1;
  sim().LogIdlePolls(0);
  sim().StreamStart(1, rate, 0xFF, SIM_WAVE_SEQUENCE, 0);
  Sleep(1000);
  char name[96];
  auto settle = [] { Sleep(400); };

  // Quiet period first: the stream alone loses nothing.
  const std::uint64_t quietStart = gaps.lost.load();
  Sleep(2000);
  std::snprintf(name, sizeof name, "interleave_%g_quiet_lost_frames", rate);
  figure(name, static_cast<double>(gaps.lost.load() - quietStart));

  // 0: a plain command; 1: inside command mode; 2: the same with every
  // queue look 2 ms late (a host thread held up between its write and its
  // first look, as a loaded machine or a slow bus does), which lets the
  // stream that "RST" resumes reach the queue before the reply is read.
  for (int bracketed = 0; bracketed <= 2; ++bracketed) {
    const char *kind = bracketed == 2 ? "bracketed_late" : bracketed ? "bracketed" : "plain";
    if (bracketed == 2) sim().SetCallDelay("FT_GetQueueStatus", 2000);
    constexpr int N = 12;
    std::vector<double> lost, ms;
    int ok = 0, timeouts = 0, other = 0;
    for (int i = 0; i < N; ++i) {
      const std::uint64_t before = gaps.lost.load();
      const std::int64_t start = qpcNow();
      float value = 0;
      intptr_t rc;
      if (bracketed) {
        d.COMMANDMODE();
        rc = d.READCOMMAND(L"GAIN", &value);
        const intptr_t reset = d.EXECUTECOMMAND(L"RST");
        if (rc == 0 && reset != 0) rc = reset;
      } else {
        rc = d.READCOMMAND(L"GAIN", &value);
      }
      ms.push_back(secondsBetween(start, qpcNow()) * 1000.0);
      if (rc == 0 && value == 1.0f)
        ++ok;
      else if (rc == -100)
        ++timeouts;
      else
        ++other;
      settle();
      lost.push_back(static_cast<double>(gaps.lost.load() - before));
    }
    std::snprintf(name, sizeof name, "interleave_%g_%s_ok", rate, kind);
    figure(name, ok);
    std::snprintf(name, sizeof name, "interleave_%g_%s_timeouts", rate, kind);
    figure(name, timeouts);
    std::snprintf(name, sizeof name, "interleave_%g_%s_other_results", rate, kind);
    figure(name, other);
    std::snprintf(name, sizeof name, "interleave_%g_%s_ms_median", rate, kind);
    figure(name, median(ms));
    std::snprintf(name, sizeof name, "interleave_%g_%s_lost_frames_median", rate, kind);
    figure(name, median(lost));
    std::snprintf(name, sizeof name, "interleave_%g_%s_lost_frames_max", rate, kind);
    figure(name, *std::max_element(lost.begin(), lost.end()));
  }
  sim().ClearFaults();
  std::snprintf(name, sizeof name, "interleave_%g_wrong_samples", rate);
  figure(name, static_cast<double>(gaps.wrong.load()));

  // OPENPORT of a device that streams already: its start-up ends with
  // "RST", which resumes the stream, in time or 2 ms late as above.
  for (int late = 0; late <= 1; ++late) {
    if (late) sim().SetCallDelay("FT_GetQueueStatus", 2000);
    std::vector<double> ms;
    for (int i = 0; i < 5; ++i) {
      d.CLOSEPORT();
      const std::int64_t start = qpcNow();
      d.OPENPORT();
      ms.push_back(secondsBetween(start, qpcNow()) * 1000.0);
      Sleep(200);
    }
    std::snprintf(name, sizeof name, "interleave_%g_openport_streaming%s_ms_median", rate, late ? "_late" : "");
    figure(name, median(ms));
  }
  sim().ClearFaults();
  sim().StreamStop(1);
  d.CLOSEPORT();
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  const std::string what = argc > 1 ? argv[1] : "";
  if (what == "delivery" && argc > 2) return runDelivery(std::string(argv[2]) == "cross");
  if (what == "commands") return runCommands();
  if (what == "idle") return runIdle();
  if (what == "interleave") return runInterleave(argc > 2 ? std::atof(argv[2]) : 2000.0);
  std::fprintf(stderr, "usage: zrk_bench delivery caller|cross | commands | idle | interleave [rate]\n");
  return 2;
}
