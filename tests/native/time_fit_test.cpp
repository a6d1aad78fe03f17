// The send-time fit of stream/time_fit.h, fed by a small model of the way
// from a device to the driver's reader: frames sent on the device's own
// crystal, the bridge's 62-byte packets and 1 ms latency timer, and a
// reader that looks every 3 ms, a little late each time and now and then
// much later.
#include "stream/time_fit.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <ostream>
#include <random>
#include <string>
#include <vector>

namespace {

constexpr double LINE_BYTES_PER_SECOND = 92160.0;
constexpr std::uint64_t FRAME = 6;
constexpr std::uint64_t PACKET = 62;
constexpr double LATENCY = 1e-3;
constexpr double LOOK = 3e-3;

// The device: frame k leaves at offset + k periods of its crystal, its
// bytes at the line rate of the same crystal. A pause holds every frame
// from one on back by a while.
struct Device {
  double framesPerSecond = zrk::LINE_FRAMES_PER_SECOND;
  double ppm = 0;
  double offset = 0.0123;
  std::uint64_t pauseFrom = UINT64_MAX;
  double pauseSeconds = 0;

  double period() const { return 1.0 / (framesPerSecond * (1 + ppm * 1e-6)); }
  double byteTime() const { return 1.0 / (LINE_BYTES_PER_SECOND * (1 + ppm * 1e-6)); }
  double sendTime(std::uint64_t k) const {
    return offset + static_cast<double>(k) * period() + (k >= pauseFrom ? pauseSeconds : 0.0);
  }
  double byteArrival(std::uint64_t i) const {
    return sendTime(i / FRAME) + static_cast<double>(i % FRAME + 1) * byteTime();
  }
  // Bytes that have reached the bridge by t.
  std::uint64_t bytesBy(double t) const {
    std::uint64_t lo = 0, hi = static_cast<std::uint64_t>((t - offset + 1) * framesPerSecond * 1.01 + 2) * FRAME;
    while (lo < hi) {  // the first byte not yet arrived
      const std::uint64_t mid = lo + (hi - lo) / 2;
      if (byteArrival(mid) <= t) lo = mid + 1;
      else hi = mid;
    }
    return lo;
  }
};

struct Packet {
  double due;          // in the driver's receive queue
  std::uint64_t upTo;  // bytes delivered with it, counted from the start
};

// The bridge as the simulator and the chip behave: a packet as soon as 62
// bytes wait, else when the latency timer runs out with bytes waiting;
// with nothing waiting the timer ticks on. Each packet reaches the queue
// up to 50 us later, never before the one ahead of it.
std::vector<Packet> bridgePackets(const Device &dev, double gridPhase, double until, std::mt19937_64 &rng) {
  std::uniform_real_distribution<double> usb(0, 50e-6);
  std::vector<Packet> packets;
  double lastPacket = gridPhase, lastDue = 0;
  std::uint64_t sent = 0;
  auto send = [&](double at, std::uint64_t upTo) {
    lastDue = std::max(at + usb(rng), lastDue);
    packets.push_back({lastDue, upTo});
    sent = upTo;
    lastPacket = at;
  };
  while (lastPacket < until) {
    const double timer = lastPacket + LATENCY;
    const double fullAt = dev.byteArrival(sent + PACKET - 1);
    if (fullAt <= timer) {
      send(fullAt, sent + PACKET);
    } else if (dev.byteArrival(sent) <= timer) {
      send(timer, dev.bytesBy(timer));
    } else {
      lastPacket += std::max(1.0, std::floor((dev.byteArrival(sent) - lastPacket) / LATENCY)) * LATENCY;
    }
  }
  return packets;
}

struct Scenario {
  Device device;
  double seconds = 10;
  double gridPhase = 0.00047;  // of the bridge's timer against the device
  double stallChance = 0.01;   // of a look 30-80 ms late
  // Frames the bridge loses, from one on; the host's counts fall behind.
  std::uint64_t lossFrom = UINT64_MAX;
  std::uint64_t lossFrames = 0;
  // Counts that run ahead by some frames from one on (none lost).
  std::uint64_t aheadFrom = UINT64_MAX;
  std::uint64_t aheadFrames = 0;
  // One read whose arrival is taken this much later (0: none), from a
  // time on: its thread was held up between the read and the clock.
  double lateReadAt = 0;
  double lateReadBy = 0;
  std::uint64_t seed = 1;
};

struct Stats {
  double rmsUs = 0;
  double maxUs = 0;
  std::uint64_t frames = 0;
  double sumSquares = 0;
  void add(double errorSeconds) {
    const double us = errorSeconds * 1e6;
    sumSquares += us * us;
    maxUs = std::max(maxUs, std::fabs(us));
    ++frames;
    rmsUs = std::sqrt(sumSquares / static_cast<double>(frames));
  }
};

struct Result {
  Stats after;            // frames read from `measureFrom` on
  double periodPpm = 0;   // of the fit's period at the end against the device's
  zrk::TimeFit fit{};
};

// After each read: the fit, and whether that read was the late one.
using ReadHook = std::function<void(const zrk::TimeFit &, bool lateRead)>;

// Streams `run` through the model into a fit, and measures the time the
// fit gives each frame against its true send time, for frames read from
// `measureFrom` seconds on.
Result stream(const Scenario &run, double measureFrom, const ReadHook &eachRead = {}) {
  std::mt19937_64 rng(run.seed);
  const Device &dev = run.device;
  const std::vector<Packet> packets = bridgePackets(dev, run.gridPhase, run.seconds + 0.2, rng);
  std::uniform_real_distribution<double> overshoot(0, 400e-6), stall(30e-3, 80e-3), unit(0, 1);
  Result result;
  std::size_t packet = 0;
  std::uint64_t delivered = 0, framesRead = 0;
  bool lateDone = false;
  for (double look = dev.offset + 0.002; look < run.seconds; look += LOOK + overshoot(rng)) {
    if (unit(rng) < run.stallChance) look += stall(rng);
    while (packet < packets.size() && packets[packet].due <= look) delivered = packets[packet++].upTo;
    const std::uint64_t frames = delivered / FRAME;
    auto hostCount = [&](std::uint64_t k) {
      if (k >= run.aheadFrom) return k + run.aheadFrames;
      return k >= run.lossFrom + run.lossFrames ? k - run.lossFrames : k;
    };
    auto lost = [&](std::uint64_t k) { return k >= run.lossFrom && k < run.lossFrom + run.lossFrames; };
    std::uint64_t last = frames;
    while (last > framesRead && lost(last - 1)) --last;
    if (last <= framesRead) continue;
    double arrival = look;
    const bool late = !lateDone && run.lateReadBy > 0 && look >= run.lateReadAt;
    if (late) {
      arrival += run.lateReadBy;
      lateDone = true;
    }
    zrk::addReadArrival(result.fit, hostCount(last - 1), arrival);
    const zrk::TimeLine line = zrk::currentLine(result.fit);
    if (look >= measureFrom)
      for (std::uint64_t k = framesRead; k < last; ++k)
        if (!lost(k)) result.after.add(zrk::frameTime(line, hostCount(k)) - dev.sendTime(k));
    framesRead = frames;
    if (eachRead) eachRead(result.fit, late);
    look = std::max(look, arrival);
  }
  result.periodPpm = (zrk::currentLine(result.fit).period / dev.period() - 1) * 1e6;
  return result;
}

std::string describe(const Result &r) {
  char text[160];
  std::snprintf(text, sizeof text, "rms %.1f us, max %.1f us over %llu frames; period %+.2f ppm", r.after.rmsUs,
                r.after.maxUs, static_cast<unsigned long long>(r.after.frames), r.periodPpm);
  return text;
}

// ---- accuracy on a steady stream ----

struct AccuracyCase {
  const char *name;
  double framesPerSecond;
  double ppm;
  double seconds;
  double measureFrom;
  double rmsUs, maxUs;
};

void PrintTo(const AccuracyCase &c, std::ostream *os) { *os << c.name; }

class TimeFitAccuracy : public ::testing::TestWithParam<AccuracyCase> {};

// The frame times from `measureFrom` on, and the period at the end, for
// several seeds of the model (the phases of the looks, the stalls, the
// packets' delays) and phases of the bridge's timer.
TEST_P(TimeFitAccuracy, FrameTimesFollowTheDeviceClock) {
  const AccuracyCase &c = GetParam();
  Scenario run;
  run.device.framesPerSecond = c.framesPerSecond;
  run.device.ppm = c.ppm;
  run.seconds = c.seconds;
  for (std::uint64_t seed = 1; seed <= 3; ++seed) {
    run.seed = seed;
    run.gridPhase = 0.00031 * static_cast<double>(seed);
    const Result r = stream(run, c.measureFrom);
    std::printf("[ measured ] %s seed %llu: %s\n", c.name, static_cast<unsigned long long>(seed), describe(r).c_str());
    EXPECT_LE(r.after.rmsUs, c.rmsUs) << describe(r);
    EXPECT_LE(r.after.maxUs, c.maxUs) << describe(r);
    EXPECT_LE(std::fabs(r.periodPpm), 5.0) << describe(r);
    EXPECT_GT(r.after.frames, 0u);
  }
}

// At 1,000 frames/s a frame waits for the bridge's next timer tick, a delay
// no fit can see while its phase stays put; a crystal off from the bridge's
// moves it, and once the phase has wrapped twice (every 10 s at 100 ppm,
// 16.7 s at 60 ppm) the fit sits on the true line. Until then, and on the
// tick for good, the error is that phase: under the 1 ms timer and the
// frame's line time.
INSTANTIATE_TEST_SUITE_P(
    Steady, TimeFitAccuracy,
    ::testing::Values(AccuracyCase{"line_rate", 15360, 0, 10, 1, 100, 500},
                      AccuracyCase{"line_rate_40ppm_slow", 15360, -40, 10, 1, 100, 500},
                      AccuracyCase{"line_rate_100ppm_fast_60s", 15360, 100, 60, 1, 100, 500},
                      AccuracyCase{"rate_1000_100ppm_fast_wrapped", 1000, 100, 60, 30, 100, 500},
                      AccuracyCase{"rate_1000_60ppm_slow_wrapped", 1000, -60, 60, 40, 100, 500},
                      AccuracyCase{"rate_1000_100ppm_fast_from_1s", 1000, 100, 30, 1, 1200, 1200},
                      AccuracyCase{"rate_1000_on_the_tick", 1000, 0, 10, 1, 1200, 1200}),
    [](const ::testing::TestParamInfo<AccuracyCase> &info) { return std::string(info.param.name); });

// ---- a broken stream starts the fit afresh ----

struct BreakCase {
  const char *name;
  double framesPerSecond;
  double atSeconds;          // when the stream breaks
  double pauseSeconds;       // the device stops sending this long
  std::uint64_t lostFrames;  // or the bridge loses these
  std::uint64_t aheadFrames; // or the counts run ahead by these
  double settleSeconds;      // after the break, before the bounds hold again
  double rmsUs, maxUs;
};

void PrintTo(const BreakCase &c, std::ostream *os) { *os << c.name; }

class TimeFitBreak : public ::testing::TestWithParam<BreakCase> {};

TEST_P(TimeFitBreak, RestartsFromTheReadsAfterIt) {
  const BreakCase &c = GetParam();
  Scenario run;
  run.device.framesPerSecond = c.framesPerSecond;
  run.device.ppm = 25;
  run.seconds = c.atSeconds + 5;
  const std::uint64_t frame = static_cast<std::uint64_t>(c.atSeconds * c.framesPerSecond);
  if (c.pauseSeconds > 0) {
    run.device.pauseFrom = frame;
    run.device.pauseSeconds = c.pauseSeconds;
  }
  if (c.lostFrames > 0) {
    run.lossFrom = frame;
    run.lossFrames = c.lostFrames;
  }
  if (c.aheadFrames > 0) {
    run.aheadFrom = frame;
    run.aheadFrames = c.aheadFrames;
  }
  for (std::uint64_t seed = 1; seed <= 3; ++seed) {
    run.seed = seed;
    const double resumed = c.atSeconds + c.pauseSeconds + static_cast<double>(c.lostFrames) / c.framesPerSecond;
    const Result r = stream(run, resumed + c.settleSeconds);
    std::printf("[ measured ] %s seed %llu: %s\n", c.name, static_cast<unsigned long long>(seed), describe(r).c_str());
    EXPECT_LE(r.after.rmsUs, c.rmsUs) << describe(r);
    EXPECT_LE(r.after.maxUs, c.maxUs) << describe(r);
  }
}

// A long break shows within eight reads; one shorter than the 5 ms a read
// may be late shows as stretches of reads all above the line, within about
// a second. At 1,000 frames/s the fit after a break is as good as a new
// one: the timer's phase is unseen again.
INSTANTIATE_TEST_SUITE_P(
    Breaks, TimeFitBreak,
    ::testing::Values(BreakCase{"pause_200ms", 15360, 5, 0.2, 0, 0, 0.05, 100, 500},
                      BreakCase{"pause_3ms", 15360, 5, 0.003, 0, 0, 1.5, 100, 500},
                      BreakCase{"bridge_lost_1000_frames", 15360, 5, 0, 1000, 0, 0.05, 100, 500},
                      BreakCase{"bridge_lost_40_frames", 15360, 5, 0, 40, 0, 1.5, 100, 500},
                      BreakCase{"counts_ahead_1000_frames", 15360, 5, 0, 0, 1000, 0.05, 100, 500},
                      BreakCase{"rate_1000_pause_300ms", 1000, 5, 0.3, 0, 0, 0.05, 1200, 1200},
                      BreakCase{"rate_1000_lost_100_frames", 1000, 5, 0, 100, 0, 0.05, 1200, 1200}),
    [](const ::testing::TestParamInfo<BreakCase> &info) { return std::string(info.param.name); });

// ---- one late read ----

class TimeFitLateRead : public ::testing::TestWithParam<double> {};

// A read taken late (its thread was held up after the read) is not a
// break, and the lower envelope does not move for it.
TEST_P(TimeFitLateRead, LeavesTheLineAsItWas) {
  Scenario run;
  run.device.ppm = 30;
  run.stallChance = 0;
  run.lateReadAt = 5;
  run.lateReadBy = GetParam();
  zrk::TimeLine before{}, atLate{};
  bool seen = false;
  const Result r = stream(run, 1, [&](const zrk::TimeFit &fit, bool late) {
    const zrk::TimeLine line = zrk::currentLine(fit);
    if (late) {
      atLate = line;
      seen = true;
    } else if (!seen) {
      before = line;
    }
  });
  ASSERT_TRUE(seen);
  EXPECT_EQ(atLate.count0, before.count0);
  EXPECT_EQ(atLate.at, before.at);
  EXPECT_EQ(atLate.period, before.period);
  EXPECT_LE(r.after.rmsUs, 100) << describe(r);
  EXPECT_LE(r.after.maxUs, 500) << describe(r);
}

INSTANTIATE_TEST_SUITE_P(Reads, TimeFitLateRead, ::testing::Values(0.004, 0.04, 2.0));

// ---- the first reads, a reset, counts that repeat or go back ----

bool sameLine(const zrk::TimeLine &a, const zrk::TimeLine &b) {
  return a.count0 == b.count0 && a.at == b.at && a.period == b.period;
}

TEST(TimeFit, BeforeAnyReadTheLineRateFromZero) {
  const zrk::TimeFit fit{};
  const zrk::TimeLine line = zrk::currentLine(fit);
  EXPECT_EQ(line.count0, 0u);
  EXPECT_EQ(line.at, 0.0);
  EXPECT_EQ(line.period, 1.0 / 15360);
}

TEST(TimeFit, OneReadGivesItsArrivalAndTheLineRate) {
  zrk::TimeFit fit{};
  zrk::addReadArrival(fit, 1234, 5.0);
  const zrk::TimeLine line = zrk::currentLine(fit);
  EXPECT_EQ(line.count0, 1234u);
  EXPECT_EQ(line.at, 5.0);
  EXPECT_EQ(line.period, 1.0 / 15360);
  // The read's earlier frames lie before count0.
  EXPECT_DOUBLE_EQ(zrk::frameTime(line, 1230), 5.0 - 4.0 / 15360);
  EXPECT_DOUBLE_EQ(zrk::frameTime(line, 1244), 5.0 + 10.0 / 15360);
}

TEST(TimeFit, TwoReadsGiveTheirSlope) {
  zrk::TimeFit fit{};
  zrk::addReadArrival(fit, 1000, 5.0);
  zrk::addReadArrival(fit, 1003, 5.003);
  const zrk::TimeLine line = zrk::currentLine(fit);
  EXPECT_NEAR(line.period, 1e-3, 1e-12);
  // Through the lower of the two, less the frame's own time on the line.
  EXPECT_NEAR(zrk::frameTime(line, 1000), 5.0 - zrk::LINE_FRAME_SECONDS, 1e-12);
}

// A reset fit is an empty one and then behaves as one made new.
TEST(TimeFit, ResetForgetsEverything) {
  Scenario run;
  run.device.ppm = -70;
  run.seconds = 3;
  Result used = stream(run, 1);
  zrk::resetTimeFit(used.fit);
  EXPECT_TRUE(sameLine(zrk::currentLine(used.fit), zrk::currentLine(zrk::TimeFit{})));

  zrk::TimeFit fresh{};
  const double period = 1.0 / 1000;
  for (std::uint64_t c = 7; c < 3000; c += 3) {
    const double arrival = 100 + static_cast<double>(c) * period + 1e-4 * static_cast<double>(c % 5);
    zrk::addReadArrival(used.fit, c, arrival);
    zrk::addReadArrival(fresh, c, arrival);
    ASSERT_TRUE(sameLine(zrk::currentLine(used.fit), zrk::currentLine(fresh))) << "count " << c;
  }
  EXPECT_NEAR(zrk::currentLine(fresh).period, period, period * 5e-6);
}

TEST(TimeFit, ARepeatedCountAddsNothing) {
  Scenario run;
  run.seconds = 3;
  Result r = stream(run, 1);
  const zrk::TimeLine before = zrk::currentLine(r.fit);
  zrk::addReadArrival(r.fit, r.fit.lastCount, 2.0);
  zrk::addReadArrival(r.fit, r.fit.lastCount, 3.5);
  EXPECT_TRUE(sameLine(zrk::currentLine(r.fit), before));
}

// Counts that go back belong to a new start-up of the device.
TEST(TimeFit, ALowerCountStartsAfresh) {
  Scenario run;
  run.seconds = 3;
  Result r = stream(run, 1);
  zrk::addReadArrival(r.fit, 10, 3.25);
  const zrk::TimeLine line = zrk::currentLine(r.fit);
  EXPECT_EQ(line.count0, 10u);
  EXPECT_EQ(line.at, 3.25);
  EXPECT_EQ(line.period, 1.0 / 15360);
}

}  // namespace
