// The queue mode's block reads measured, the same for the Windows harness
// and the Linux one: four devices at the line rate, the times READBLOCK
// gives against the instants the devices really sent their frames, a
// device whose crystal runs fast, a step that four devices see at one
// instant, host markers among the samples, and the latency of a paced
// stream.
//
// Every device streams the simulator's sequence over all eight channels
// (frame k of a device is channel k % 8 + 1 carrying k / 8) on a clock of
// its own: a crystal some tens of ppm off, and a schedule that starts at an
// offset of its own, as no two devices send in phase. The simulator tells
// each frame's true send time (SIM_FrameSendTime) on the clock of
// READBLOCK's times: QueryPerformanceCounter on Windows, CLOCK_MONOTONIC on
// Linux. A device exactly on its nominal rate would hide a constant delay
// of the bridge from the fit, so none is.
//
// Each run starts from a fresh simulator and a fresh OPENPORT, so that a
// device's counts (from its start-up) and the simulator's frame numbers
// (from its stream's start) both begin at the first frame streamed.
//
// The harness gives how a figure is printed and how the CPU of its system
// is read (BlockHost); the runs and their figures are here.
#ifndef ZRK_BENCH_BLOCK_READS_H
#define ZRK_BENCH_BLOCK_READS_H

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#ifdef __linux__
#include <pthread.h>
#endif

#include "bench/common/paced_frames.h"
#include "include/zarnik_client.h"
#include "sim/zrksim_client.h"

namespace bench {

struct BlockHost {
  ZarnikClient &driver;
  ZrkSim &sim;
  std::function<void(const std::string &key, double value)> figure;
  std::function<void()> cpuMark;       // the CPU reading a stream starts from
  std::function<double()> cpuSeconds;  // the CPU spent since the mark (s), NaN when unknown
  int lineRuns = 1;                    // how often the four devices' line-rate stream runs
  double driftSeconds = 60;            // how long the fast device streams
  std::uint32_t handleFaults = 0;      // what the simulator counted, over every run
};

// A device's crystal error and the start of its schedule after its
// stream's start. The offsets lie off the microsecond grid, where the
// 32-bit simulator's x87 arithmetic could round a send time either way.
//
// The simulator's line runs at 921600 baud whatever the device's crystal,
// so a device set faster than the line rate would pile its frames up on
// the line, later and later, as no real device does (its UART runs on the
// same crystal): the devices at the line rate run slow, and the fast one
// streams a little below the line rate.
struct DeviceClock {
  double ppm;
  double offsetMicros;
};
constexpr DeviceClock FOUR_CLOCKS[4] = {
    {-23.7, 123.4567}, {-41.3, 37770.3113}, {-57.1, 151300.7129}, {-29.6, 402900.1307}};
// The paced stream's device, and the one that runs fast.
constexpr DeviceClock PACED_CLOCK[1] = {{43.3, 517.2191}};
constexpr DeviceClock FAST_CLOCK[1] = {{100.0, 211.8377}};
constexpr double FAST_RATE = 15000;

constexpr double SETTLE_SECONDS = 1;  // the fit's first second is not judged
constexpr int MARKERS = 1000;

// ------------------------------------------------------------- what READBLOCK gave

struct BlockEntry {
  double time;      // READBLOCK's time of the entry
  double returned;  // the driver's clock when that READBLOCK returned
  std::int64_t count;
  float value;
  std::int32_t device, channel;
};

// The frame of the sequence an entry carries, by its content (not its
// count); -1 for an event or a value the sequence never sends.
inline std::int64_t frameIndex(const BlockEntry &e) {
  if (e.channel < 1 || e.channel > 8 || !(e.value >= 0) || e.value >= 16777216.0f || e.value != std::floor(e.value))
    return -1;
  return static_cast<std::int64_t>(e.value) * 8 + (e.channel - 1);
}

// A thread of the harness that drains the queue with READBLOCK, as a host
// does, and keeps every entry with the time its read returned.
struct BlockRecorder {
  std::vector<BlockEntry> entries;  // the reader's alone until it is joined
  std::atomic<std::uint64_t> samples{0};
  std::atomic<std::int64_t> highest[5] = {};  // by device: the newest frame seen
  std::atomic<std::uint64_t> failedReads{0};
  std::atomic<bool> stop{false};
  std::thread reader;
};

inline void readBlocks(ZarnikClient &d, BlockRecorder &r) {
#ifdef __linux__
  pthread_setname_np(pthread_self(), "bench blocks");
#endif
  constexpr std::int32_t MAX = 4096;
  std::vector<std::int32_t> devices(MAX), channels(MAX);
  std::vector<float> values(MAX);
  std::vector<std::int64_t> counts(MAX);
  std::vector<double> times(MAX);
  while (!r.stop.load()) {
    const auto n = static_cast<std::int32_t>(
        d.READBLOCK(devices.data(), channels.data(), values.data(), counts.data(), times.data(), MAX, 20));
    if (n <= 0) {
      if (n < 0) {
        r.failedReads.fetch_add(1);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
      continue;
    }
    const double returned = d.DRIVERCLOCK();
    std::uint64_t samples = 0;
    for (std::int32_t i = 0; i < n; ++i) {
      const BlockEntry e{times[i], returned, counts[i], values[i], devices[i], channels[i]};
      r.entries.push_back(e);
      if (e.channel == 0) continue;
      ++samples;
      if (e.device >= 1 && e.device <= 4) r.highest[e.device].store(frameIndex(e), std::memory_order_relaxed);
    }
    r.samples.fetch_add(samples, std::memory_order_release);
  }
}

inline void startRecorder(ZarnikClient &d, BlockRecorder &r, std::size_t expected) {
  r.entries.clear();
  r.entries.reserve(expected);
  r.samples.store(0);
  for (auto &h : r.highest) h.store(-1);
  r.failedReads.store(0);
  r.stop.store(false);
  r.reader = std::thread(readBlocks, std::ref(d), std::ref(r));
}

inline void stopRecorder(BlockRecorder &r) {
  r.stop.store(true);
  if (r.reader.joinable()) r.reader.join();
}

inline bool waitFor(const std::function<bool()> &done, double seconds) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  while (!done()) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

// ------------------------------------------------------------- a run of one or more streams

// Whether the driver reads blocks (its exports may be there and refuse).
// Needs SETQUEUEMODE first; selects device 1 alone, the default.
inline bool blockReadsWork(ZarnikClient &d) { return d.hasBlocks() && d.SETSTREAMDEVICES(1) == 0; }

// A fresh simulator with devices 1..n on their clocks, each answering the
// start-up's calibration with gain 1 and offset 0, and room in its receive
// queue for any backlog; OPENPORT with all of them streaming. False, with
// a message, when one is left out.
inline bool openDevices(BlockHost &h, int n, const DeviceClock *clocks) {
  ZarnikClient &d = h.driver;
  ZrkSim &s = h.sim;
  d.CLOSEPORT();
  h.handleFaults += s.HandleFaults();
  s.Reset();
  s.LogIdlePolls(0);
  for (int k = 1; k <= n; ++k) {
    s.AddDevice(("ZRK bench " + std::to_string(k)).c_str());
    s.SetReply(k, "GAIN?", "1.0\r", 4, 0, 1);
    s.SetReply(k, "OFFS?", "0.0\r", 4, 0, 1);
    s.SetQueueLimit(k, 64u << 20);
    s.SetClock(k, clocks[k - 1].ppm, clocks[k - 1].offsetMicros);
  }
  if (d.SETSTREAMDEVICES((1 << n) - 1) != 0 || d.OPENPORT() != 0) {
    std::fprintf(stderr, "blocks: SETSTREAMDEVICES or OPENPORT of %d devices failed\n", n);
    return false;
  }
  for (int k = 1; k <= n; ++k) {
    char serial[16], description[64];
    if (d.DEVICEINFO(k, serial, sizeof serial, description, sizeof description) != 1) {
      std::fprintf(stderr, "blocks: device %d does not stream\n", k);
      return false;
    }
  }
  return true;
}

struct StreamPlan {
  int devices = 1;  // devices 1..n stream
  double rate = LINE_RATE;
  const double *rates = nullptr;  // one per device, in place of `rate`
  double seconds = 10;            // measured: each device's first rate * seconds frames
  const DeviceClock *clocks = FOUR_CLOCKS;
  bool cpu = false;              // the CPU of the measured part
  std::function<void()> during;  // on this thread, once the streams have started
};

inline double rateOf(const StreamPlan &p, int device) { return p.rates ? p.rates[device - 1] : p.rate; }

inline std::uint64_t measuredFrames(const StreamPlan &p, int device) {
  return static_cast<std::uint64_t>(std::llround(rateOf(p, device) * p.seconds));
}

struct StreamRun {
  bool ran = false;
  std::uint64_t frames = 0;  // measured, per device (device 1's, when their rates differ)
  std::vector<BlockEntry> entries;
  std::uint64_t samplesAtEnd = 0;  // delivered when the last measured frame fell due
  double cpuSeconds = NAN;
  std::uint64_t failedReads = 0, dropped = 0;
};

// Streams the plan until the last measured frame of every device fell
// due and has arrived (or bench::GRACE_MS have passed since), then until
// the queue has been quiet for 100 ms. The simulator keeps the send times
// until the next run's reset.
inline StreamRun runStreams(BlockHost &h, const StreamPlan &p) {
  StreamRun out;
  if (!openDevices(h, p.devices, p.clocks)) return out;
  ZrkSim &s = h.sim;
  out.frames = measuredFrames(p, 1);
  std::uint64_t all = 0;
  for (int k = 1; k <= p.devices; ++k) all += measuredFrames(p, k);
  BlockRecorder r;
  startRecorder(h.driver, r, static_cast<std::size_t>(static_cast<double>(all) * 1.1) + 65536);
  if (p.cpu) h.cpuMark();
  for (int k = 1; k <= p.devices; ++k) s.StreamStart(k, rateOf(p, k), 0xFF, SIM_WAVE_SEQUENCE, 0);
  if (p.during) p.during();
  // The simulator works out what a device sent whenever it is asked; it is
  // asked seldom until the end is near.
  for (;;) {
    double ms = 0;
    for (int k = 1; k <= p.devices; ++k) {
      const std::uint64_t sent = s.StreamSent(k), frames = measuredFrames(p, k);
      if (sent < frames) ms = std::max(ms, static_cast<double>(frames - sent) / rateOf(p, k) * 1000);
    }
    if (ms == 0) break;
    std::this_thread::sleep_for(std::chrono::microseconds(static_cast<std::int64_t>(std::clamp(ms, 1.0, 100.0) * 1000)));
  }
  if (p.cpu) out.cpuSeconds = h.cpuSeconds();
  out.samplesAtEnd = r.samples.load();
  waitFor(
      [&] {
        for (int k = 1; k <= p.devices; ++k)
          if (r.highest[k].load() < static_cast<std::int64_t>(measuredFrames(p, k)) - 1) return false;
        return true;
      },
      GRACE_MS / 1000.0);
  for (int k = 1; k <= p.devices; ++k) s.StreamStop(k);
  std::uint64_t seen = r.samples.load();
  for (int i = 0; i < 20; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    if (r.samples.load() == seen) break;
    seen = r.samples.load();
  }
  stopRecorder(r);
  for (int k = 1; k <= p.devices; ++k) out.dropped += s.Dropped(k);
  out.entries = std::move(r.entries);
  out.failedReads = r.failedReads.load();
  out.ran = true;
  return out;
}

// ------------------------------------------------------------- what a run shows

inline double sendTime(ZrkSim &s, int device, std::int64_t frame) {
  double t = NAN;
  if (frame < 0 || s.FrameSendTime(device, static_cast<std::uint64_t>(frame), &t) != 0) return NAN;
  return t;
}

// The measured frames delivered whole: each once, in order, with its own
// count (the counts go 0, 1, 2, ... without a gap), returned by READBLOCK
// within 50 ms of when the device sent it. With `latencies`, each measured
// frame's send to return in ms, device after device (+inf for one that
// never came).
struct Whole {
  std::uint64_t expected = 0, whole = 0, foreign = 0;
  std::vector<double> latencyMs;
};

inline Whole wholeFrames(ZrkSim &s, const StreamRun &run, int devices, bool latencies) {
  Whole w;
  const std::uint64_t n = run.frames;
  w.expected = n * static_cast<std::uint64_t>(devices);
  std::vector<std::vector<char>> ok(5, std::vector<char>(n, 0)), seen(5, std::vector<char>(n, 0));
  std::vector<std::vector<double>> late(5);
  if (latencies)
    for (int k = 1; k <= devices; ++k) late[k].assign(n, INFINITY);
  std::int64_t newest[5] = {-1, -1, -1, -1, -1};
  for (const BlockEntry &e : run.entries) {
    if (e.channel == 0) continue;
    const std::int64_t k = frameIndex(e);
    if (e.device < 1 || e.device > devices || k < 0) {
      ++w.foreign;
      continue;
    }
    const bool inOrder = k > newest[e.device];
    newest[e.device] = std::max(newest[e.device], k);
    if (static_cast<std::uint64_t>(k) >= n) continue;
    const auto i = static_cast<std::size_t>(k);
    if (seen[e.device][i]) {
      ok[e.device][i] = 0;
      continue;
    }
    seen[e.device][i] = 1;
    const double seconds = e.returned - sendTime(s, e.device, k);
    ok[e.device][i] = inOrder && e.count == k && seconds <= IN_TIME_MS / 1000;
    if (latencies) late[e.device][i] = seconds * 1000;
  }
  for (int d = 1; d <= devices; ++d) {
    w.whole += static_cast<std::uint64_t>(std::count(ok[d].begin(), ok[d].end(), 1));
    w.latencyMs.insert(w.latencyMs.end(), late[d].begin(), late[d].end());
  }
  return w;
}

// READBLOCK's times against the true send times, over the samples sent
// after each device's first second.
struct TimeErrors {
  double sumSquares = 0, largest = 0;
  std::uint64_t n = 0;
  double rmsUs() const { return n ? std::sqrt(sumSquares / static_cast<double>(n)) * 1e6 : NAN; }
  double maxUs() const { return n ? largest * 1e6 : NAN; }
};

inline void merge(TimeErrors &into, const TimeErrors &e) {
  into.sumSquares += e.sumSquares;
  into.largest = std::max(into.largest, e.largest);
  into.n += e.n;
}

// Each judged sample's (send time since the device's first frame, error).
inline std::vector<std::pair<double, double>> timeErrors(ZrkSim &s, const StreamRun &run, int device) {
  std::vector<std::pair<double, double>> out;
  const double first = sendTime(s, device, 0);
  for (const BlockEntry &e : run.entries) {
    if (e.channel == 0 || e.device != device) continue;
    const double sent = sendTime(s, device, frameIndex(e));
    if (std::isnan(sent) || sent < first + SETTLE_SECONDS) continue;
    out.emplace_back(sent - first, std::isfinite(e.time) ? e.time - sent : INFINITY);
  }
  return out;
}

inline void addErrors(TimeErrors &t, const std::vector<std::pair<double, double>> &errors) {
  for (const auto &[at, error] : errors) {
    t.sumSquares += error * error;
    t.largest = std::max(t.largest, std::fabs(error));
    ++t.n;
  }
}

inline TimeErrors summariseErrors(ZrkSim &s, const StreamRun &run, int devices) {
  TimeErrors t;
  for (int d = 1; d <= devices; ++d) addErrors(t, timeErrors(s, run, d));
  return t;
}

// How fast the error grows: the least-squares slope of error against
// send time, in ppm.
inline double driftPpm(const std::vector<std::pair<double, double>> &errors) {
  if (errors.size() < 2) return NAN;
  double mx = 0, my = 0;
  for (const auto &[x, y] : errors) mx += x, my += y;
  mx /= static_cast<double>(errors.size());
  my /= static_cast<double>(errors.size());
  double sxy = 0, sxx = 0;
  for (const auto &[x, y] : errors) sxy += (x - mx) * (y - my), sxx += (x - mx) * (x - mx);
  return sxx > 0 ? sxy / sxx * 1e6 : NAN;
}

// When each device shows a step: the time of its first sample that lies
// more than half the step above the one before it on its channel. The
// spread over the devices in ms; +inf when one never shows it.
inline double stepSpreadMs(const StreamRun &run, int devices, float delta, bool trueTimes, ZrkSim &s) {
  std::vector<double> shown(5, NAN);
  float lastValue[5][9] = {};
  bool had[5][9] = {};
  for (const BlockEntry &e : run.entries) {
    if (e.channel < 1 || e.channel > 8 || e.device < 1 || e.device > devices) continue;
    float &last = lastValue[e.device][e.channel];
    if (had[e.device][e.channel] && std::isnan(shown[e.device]) && e.value - last > delta / 2)
      shown[e.device] = trueTimes ? sendTime(s, e.device, e.count) : e.time;
    last = e.value;
    had[e.device][e.channel] = true;
  }
  double lo = INFINITY, hi = -INFINITY;
  for (int d = 1; d <= devices; ++d) {
    if (std::isnan(shown[d])) return INFINITY;
    lo = std::min(lo, shown[d]);
    hi = std::max(hi, shown[d]);
  }
  return (hi - lo) * 1000;
}

// A marker is in place when the sample before it in the stream is timed
// at or before it, the sample after it at or after, and its own time lies
// within the INSERTMARKER call that queued it. Markers that never came, or
// came twice, are misplaced too.
//
// The queue keeps a time as a count of 100 ns steps and READBLOCK gives
// back the step's start: a marker timed at the very start of its call may
// read up to one step (and a rounding of the double) before the clock's
// reading just ahead of the call. The call's bounds allow that step.
constexpr double QUEUE_TIME_STEP = 1e-7;

struct MarkerCall {
  double before = NAN, after = NAN;  // the driver's clock around the call; NaN when it failed
};

inline std::uint64_t misplacedMarkers(const StreamRun &run, const std::vector<MarkerCall> &calls) {
  std::vector<char> found(calls.size(), 0);
  std::uint64_t misplaced = 0;
  const auto &v = run.entries;
  for (std::size_t i = 0; i < v.size(); ++i) {
    const BlockEntry &m = v[i];
    if (m.channel != 0 || m.value != ZRK_EVENT_MARKER) continue;
    if (m.count < 0 || static_cast<std::size_t>(m.count) >= calls.size() || found[static_cast<std::size_t>(m.count)]) {
      ++misplaced;
      continue;
    }
    found[static_cast<std::size_t>(m.count)] = 1;
    const MarkerCall &call = calls[static_cast<std::size_t>(m.count)];
    std::size_t before = i, after = i + 1;
    while (before > 0 && v[before - 1].channel == 0) --before;
    while (after < v.size() && v[after].channel == 0) ++after;
    const bool placed = before > 0 && after < v.size() && v[before - 1].time <= m.time && v[after].time >= m.time &&
                        call.before - QUEUE_TIME_STEP <= m.time && m.time <= call.after + QUEUE_TIME_STEP;
    if (!placed && ++misplaced <= 10) {
      std::fprintf(stderr, "blocks: marker %lld at %.7f: sample before %+.0f ns, after %+.0f ns, call %+.0f..%+.0f ns\n",
                   static_cast<long long>(m.count), m.time, before > 0 ? (v[before - 1].time - m.time) * 1e9 : NAN,
                   after < v.size() ? (v[after].time - m.time) * 1e9 : NAN, (call.before - m.time) * 1e9,
                   (call.after - m.time) * 1e9);
    }
  }
  misplaced += static_cast<std::uint64_t>(std::count(found.begin(), found.end(), 0));
  return misplaced;
}

// ------------------------------------------------------------- the figures

// Four devices at the line rate for 10 s, each on its own clock: the share
// of their frames delivered whole, the CPU a sample costs, and the times'
// errors (into `errors` too).
inline void fourDevicesLineRate(BlockHost &h, TimeErrors &errors) {
  for (int r = 0; r < h.lineRuns; ++r) {
    StreamPlan p;
    p.devices = 4;
    p.cpu = true;
    const StreamRun run = runStreams(h, p);
    if (!run.ran) return;
    const Whole w = wholeFrames(h.sim, run, 4, false);
    const TimeErrors e = summariseErrors(h.sim, run, 4);
    merge(errors, e);
    h.figure("block_four_device_line_rate_ratio", static_cast<double>(w.whole) / static_cast<double>(w.expected));
    if (run.samplesAtEnd > 0 && !std::isnan(run.cpuSeconds))
      h.figure("block_cpu_us_per_sample_four_devices", run.cpuSeconds * 1e6 / static_cast<double>(run.samplesAtEnd));
    h.figure("block_time_rms_error_us_line_rate", e.rmsUs());
    h.figure("block_time_max_error_us_line_rate", e.maxUs());
    std::fprintf(stderr, "blocks: four devices at the line rate: %llu of %llu frames whole, %llu foreign, "
                 "%llu dropped, %llu failed reads; CPU %.3f s for %llu samples; times %.1f us RMS, %.1f us max\n",
                 static_cast<unsigned long long>(w.whole), static_cast<unsigned long long>(w.expected),
                 static_cast<unsigned long long>(w.foreign), static_cast<unsigned long long>(run.dropped),
                 static_cast<unsigned long long>(run.failedReads), run.cpuSeconds,
                 static_cast<unsigned long long>(run.samplesAtEnd), e.rmsUs(), e.maxUs());
  }
}

// One device at 1,000 frames/s, three streams of 4 s: from each frame's
// send to the return of the READBLOCK that gave it, and the times' errors
// (into `errors` too).
inline void paced1000(BlockHost &h, TimeErrors &errors) {
  for (int r = 0; r < 3; ++r) {
    StreamPlan p;
    p.rate = 1000;
    p.seconds = 4;
    p.clocks = PACED_CLOCK;
    const StreamRun run = runStreams(h, p);
    if (!run.ran) return;
    const Whole w = wholeFrames(h.sim, run, 1, true);
    const TimeErrors e = summariseErrors(h.sim, run, 1);
    merge(errors, e);
    h.figure("latency_paced_1000_p50_ms_queue", quantile(w.latencyMs, 0.5));
    h.figure("latency_paced_1000_p99_ms_queue", quantile(w.latencyMs, 0.99));
    h.figure("paced_1000_lossless_queue",
             w.whole == w.expected && w.foreign == 0 && run.dropped == 0 && run.failedReads == 0 ? 1 : 0);
    h.figure("block_time_rms_error_us_1000", e.rmsUs());
    h.figure("block_time_max_error_us_1000", e.maxUs());
  }
}

// Four devices at the line rate, on their clocks and offsets; a step of
// the measured value at one instant on all four, 2.5 s into the streams.
inline void deviceAlignment(BlockHost &h) {
  constexpr float DELTA = 100000;
  StreamPlan p;
  p.devices = 4;
  p.seconds = 3.5;
  p.during = [&h] { h.sim.StepAt(0x0F, h.sim.Now() + 2.5 + 0.3137e-6, DELTA); };
  const StreamRun run = runStreams(h, p);
  if (!run.ran) return;
  h.figure("block_device_alignment_ms", stepSpreadMs(run, 4, DELTA, false, h.sim));
  std::fprintf(stderr, "blocks: the step's first frames were sent within %.3f ms of each other\n",
               stepSpreadMs(run, 4, DELTA, true, h.sim));
}

// 1,000 markers into a stream at the line rate, 0 to 4 ms apart (a fixed
// sequence), so that calls fall anywhere between the driver's reads.
inline void markers(BlockHost &h) {
  std::vector<MarkerCall> calls(MARKERS);
  StreamPlan p;
  p.seconds = 0.5;
  p.during = [&h, &calls] {
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    std::uint32_t lcg = 12345;
    for (int i = 0; i < MARKERS; ++i) {
      const double before = h.driver.DRIVERCLOCK();
      const intptr_t rc = h.driver.INSERTMARKER(i);
      const double after = h.driver.DRIVERCLOCK();
      if (rc == 0) calls[static_cast<std::size_t>(i)] = {before, after};
      lcg = lcg * 1103515245u + 12345u;
      std::this_thread::sleep_for(std::chrono::microseconds((lcg >> 8) % 4000));
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  };
  const StreamRun run = runStreams(h, p);
  if (!run.ran) return;
  h.figure("block_markers_inserted", MARKERS);
  h.figure("block_marker_misplaced", static_cast<double>(misplacedMarkers(run, calls)));
}

// A device 100 ppm fast, just below the line rate: how fast its times'
// error grows. Beside it the paced stream's device at 1,000 frames/s, for
// as long: where the bridge's timer holds each frame, the fit finds the
// timer's phase only once the crystal has moved it through a whole tick.
inline void drift(BlockHost &h) {
  static constexpr DeviceClock CLOCKS[2] = {FAST_CLOCK[0], PACED_CLOCK[0]};
  static constexpr double RATES[2] = {FAST_RATE, 1000};
  StreamPlan p;
  p.devices = 2;
  p.rates = RATES;
  p.seconds = h.driftSeconds;
  p.clocks = CLOCKS;
  const StreamRun run = runStreams(h, p);
  if (!run.ran) return;
  const auto errors = timeErrors(h.sim, run, 1);
  h.figure("block_time_drift_seconds", h.driftSeconds);
  h.figure("block_time_drift_ppm", std::fabs(driftPpm(errors)));
  TimeErrors paced;
  addErrors(paced, timeErrors(h.sim, run, 2));
  h.figure("block_time_rms_error_us_1000_long", paced.rmsUs());
  h.figure("block_time_max_error_us_1000_long", paced.maxUs());
}

// Every block figure, in one process of the queue mode.
inline void blockFigures(BlockHost &h) {
  if (h.driver.SETQUEUEMODE(0) != 0 || !blockReadsWork(h.driver)) {
    std::fprintf(stderr, "blocks: the driver has no block reads\n");
    return;
  }
  TimeErrors lineRate, at1000;
  fourDevicesLineRate(h, lineRate);
  paced1000(h, at1000);
  // The worse of the two rates.
  if (lineRate.n && at1000.n) {
    h.figure("block_time_rms_error_us", std::max(lineRate.rmsUs(), at1000.rmsUs()));
    h.figure("block_time_max_error_us", std::max(lineRate.maxUs(), at1000.maxUs()));
  }
  deviceAlignment(h);
  markers(h);
  drift(h);
  h.driver.CLOSEPORT();
  h.figure("block_handle_faults", h.handleFaults + h.sim.HandleFaults());
}

}  // namespace bench

#endif
