// When each frame of a device left it, from the arrival times of the
// reads that took the frames from the bridge.
#pragma once

#include <cstdint>

namespace zrk {

struct TimeFit {
  bool known;
  std::uint64_t lastCount;
  double lastArrival;
};

// Starts afresh: no reads known (a run's start, a reopen, a purge).
void resetTimeFit(TimeFit &fit);
// A read whose last whole frame was frame number `lastCount` (frames are
// counted 0, 1, 2, ... per device since its start-up) was taken from the
// queue at `arrival` seconds (monotonic clock).
void addReadArrival(TimeFit &fit, std::uint64_t lastCount, double arrival);
// The line the fit holds now: frame c was sent at at + (c - count0) * period.
struct TimeLine {
  std::uint64_t count0;
  double at;
  double period;
};
TimeLine currentLine(const TimeFit &fit);

}  // namespace zrk
