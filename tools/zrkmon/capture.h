// The samples as the driver hands them to zrkmon: per-channel counters and
// the samples kept for the files.
#pragma once

#include <windows.h>

#include <cstdint>
#include <vector>

#include "zarnik.h"

namespace zrkmon {

constexpr int CHANNELS = 8;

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

extern Capture capture;

// Seconds since the capture's origin (set before OPENPORT).
double secondsNow();
// The sample callback handed to INITIALISE.
void ZRK_CALL onSample(int32_t channel, float value);

struct Snapshot {
  ChannelStats channel[CHANNELS + 1];
  uint64_t total;
  double t;
};

Snapshot snapshot();

}  // namespace zrkmon
