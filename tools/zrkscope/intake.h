// Where samples enter zrkscope: the driver's thread (cross-thread callback)
// or zrkscope's queue reader thread appends them to one inbox; the window
// thread takes the whole inbox at each redraw tick. The delivery side only
// ever waits for an append under a lock that the window thread holds for
// a swap of two vectors, so drawing never holds up delivery.
#pragma once

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

#include "driver.h"
#include "sample.h"

namespace scope {

// Seconds since the origin set by startClock().
void startClock();
double secondsNow();

// Holds at most CAPACITY samples between two ticks of the window thread
// (over a minute at the device's line rate); beyond that the newest are
// dropped and counted, so a stalled window costs memory only up to there.
class Inbox {
 public:
  static constexpr size_t CAPACITY = 1 << 20;

  Inbox();
  void push(const Sample &s);
  void push(const Sample *s, size_t n);
  // Swaps the collected samples into `out` (cleared first).
  void take(std::vector<Sample> &out);
  uint64_t dropped() const { return dropped_.load(); }

 private:
  SRWLOCK lock_ = SRWLOCK_INIT;
  std::vector<Sample> items_;
  std::atomic<uint64_t> dropped_{0};
};

Inbox &inbox();

// The callback for the cross-thread mode.
void ZRK_CALL onSample(int32_t channel, float value);

// Drains the driver's sample queue (READSAMPLES) into the inbox on a
// thread of its own and sums LOSTSAMPLES.
class QueueReader {
 public:
  void start(const Driver &d);
  void stop();
  uint64_t lost() const { return lost_.load(); }

 private:
  void run();
  const Driver *driver_ = nullptr;
  std::thread thread_;
  std::atomic<bool> stop_{false};
  std::atomic<uint64_t> lost_{0};
};

}  // namespace scope
