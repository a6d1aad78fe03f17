// The paced stream's bookkeeping, the same for the Windows harness and the
// Linux one, so that "in time", the latency of a frame and the backlog mean
// one thing in every table.
//
// The simulator's generator streams over all eight channels: frame k is
// channel k % 8 + 1 with the value k / 8, and the device starts sending it
// (k + 1) frame times after the stream's start; it crosses the line at
// 921600 baud and reaches the host through the bridge's packets of 62 bytes
// and its latency timer, as from a real full-speed bridge. The first
// `frames` frames are measured; the stream goes on behind them, as a
// device's does, so that none of them is left behind in a read's remainder.
// A frame counts as delivered in time when it reached the host within
// 50 ms of its due time; one that never arrived counts as later than any.
//
// Times are in the harness's clock ticks (`ticksPerSecond` of them a
// second): QueryPerformanceCounter on Windows, nanoseconds on Linux.
#ifndef ZRK_BENCH_PACED_FRAMES_H
#define ZRK_BENCH_PACED_FRAMES_H

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <vector>

namespace bench {

// A device at 921600 baud puts ten bits on the line per byte and six bytes
// in a frame.
constexpr double LINE_RATE = 921600.0 / 10 / 6;
constexpr double IN_TIME_MS = 50;
// How long after the last measured frame was due the stream goes on while
// frames are still missing.
constexpr unsigned GRACE_MS = 2000;

inline double median(std::vector<double> v) {
  if (v.empty()) return NAN;
  std::sort(v.begin(), v.end());
  const size_t n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// The value at fraction q of the sorted data (nearest rank).
inline double quantile(std::vector<double> v, double q) {
  if (v.empty()) return NAN;
  std::sort(v.begin(), v.end());
  size_t rank = static_cast<size_t>(std::ceil(q * static_cast<double>(v.size())));
  rank = std::clamp<size_t>(rank, 1, v.size());
  return v[rank - 1];
}

struct PacedFrames {
  double rate = 0;
  double ticksPerSecond = 1;
  std::uint64_t frames = 0;
  std::int64_t t0 = 0;                // the stream's start
  std::vector<std::int64_t> arrival;  // 0 until frame k arrived
  std::uint64_t next = 0;             // the frame expected next
  std::atomic<std::uint64_t> delivered{0}, outOfOrder{0}, foreign{0};
  std::vector<std::uint64_t> backlog;  // generated - delivered, every 100 ms
  std::uint64_t deliveredAtEnd = 0;    // when the last frame fell due
};

inline void resetPaced(PacedFrames &p, double rate, double seconds, double ticksPerSecond) {
  p.rate = rate;
  p.ticksPerSecond = ticksPerSecond;
  p.frames = static_cast<std::uint64_t>(std::llround(rate * seconds));
  p.arrival.assign(p.frames, 0);
  p.next = 0;
  p.delivered.store(0);
  p.outOfOrder.store(0);
  p.foreign.store(0);
  p.backlog.clear();
  p.deliveredAtEnd = 0;
}

inline double dueTicks(const PacedFrames &p, std::uint64_t k) {
  return static_cast<double>(p.t0) + static_cast<double>(k + 1) * p.ticksPerSecond / p.rate;
}

// On one thread at a time (the thread that delivers, or the queue's
// drainer); the arrivals are read once the run is closed.
inline void recordFrame(PacedFrames &p, int32_t channel, float value, std::int64_t when) {
  if (channel < 1 || channel > 8 || value < 0 || value != std::floor(value)) {
    p.foreign.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  const std::uint64_t i = static_cast<std::uint64_t>(value) * 8 + static_cast<std::uint64_t>(channel - 1);
  if (i >= p.frames) return;  // the stream behind the measured frames
  if (i < p.next || p.arrival[i]) p.outOfOrder.fetch_add(1, std::memory_order_relaxed);
  if (!p.arrival[i]) p.arrival[i] = when;
  p.next = i + 1;
  p.delivered.fetch_add(1, std::memory_order_release);
}

// One look of the watcher: `sent` is what the simulator says the device
// has sent so far.
inline void noteBacklog(PacedFrames &p, std::uint64_t sent) {
  p.backlog.push_back(sent - std::min(sent, p.delivered.load()));
}

// The largest backlog the watcher saw, in the stream's time.
inline double backlogMostMs(const PacedFrames &p) {
  const auto most = p.backlog.empty() ? 0 : *std::max_element(p.backlog.begin(), p.backlog.end());
  return static_cast<double>(most) / p.rate * 1000.0;
}

// The latency of every measured frame (+inf for one that never arrived)
// and how many of them were in time.
inline std::vector<double> latenciesMs(const PacedFrames &p, std::uint64_t &inTime) {
  std::vector<double> out;
  out.reserve(p.frames);
  inTime = 0;
  for (std::uint64_t i = 0; i < p.frames; ++i) {
    const double ms = p.arrival[i]
                          ? (static_cast<double>(p.arrival[i]) - dueTicks(p, i)) / p.ticksPerSecond * 1000.0
                          : INFINITY;
    if (ms <= IN_TIME_MS) ++inTime;
    out.push_back(ms);
  }
  return out;
}

// ZRK_BENCH_TRACE=1: the backlog and the median latency of each second
// of a paced stream, on stderr.
inline void traceBySecond(const PacedFrames &p, const std::vector<double> &latencyMs) {
  const auto perSecond = static_cast<size_t>(p.rate);
  for (size_t from = 0; from < latencyMs.size(); from += perSecond) {
    const size_t to = std::min(latencyMs.size(), from + perSecond);
    const size_t look = p.backlog.empty() ? 0 : std::min(p.backlog.size() - 1, from / perSecond * 10 + 9);
    std::fprintf(stderr, "  second %zu: median latency %.2f ms, backlog %llu frames\n", from / perSecond,
                 median(std::vector<double>(latencyMs.begin() + static_cast<std::ptrdiff_t>(from),
                                            latencyMs.begin() + static_cast<std::ptrdiff_t>(to))),
                 p.backlog.empty() ? 0ull : static_cast<unsigned long long>(p.backlog[look]));
  }
}

// The run's line on stderr, without its end: a harness adds what it
// measured besides.
inline void printPacedRun(const PacedFrames &p, const char *label, double seconds, double ratio, bool lossless) {
  std::fprintf(stderr, "%s: %.0f frames/s for %.0f s: %.4f in time, %llu never arrived, %s, %llu out of order, "
               "backlog up to %.1f ms", label, p.rate, seconds, ratio,
               static_cast<unsigned long long>(p.frames - p.delivered.load()), lossless ? "lossless" : "lossy",
               static_cast<unsigned long long>(p.outOfOrder.load()), backlogMostMs(p));
}

}  // namespace bench

#endif
