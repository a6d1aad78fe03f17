// The samples as the driver hands them to zrkmon: per-channel counters for
// the view and the summary, and the samples on their way to the files.
#pragma once

#include <cstdint>
#include <mutex>
#include <vector>

#include "zarnik.h"

namespace zrkmon {

constexpr int CHANNELS = 8;

struct Sample {
  double t;  // seconds since the capture's origin, just before OPENPORT
  float value;
  int32_t channel;
};

struct ChannelStats {
  uint64_t count = 0;
  float last = 0, min = 0, max = 0;
};

// Filled by the callback, on whichever thread the driver delivers on. The
// callback holds up the next sample until it returns, so it only updates
// counters and appends to a buffer that the recorder swaps out a few times
// a second, under an SRW lock that the other threads hold only briefly.
struct Capture {
  std::mutex lock;
  ChannelStats channel[CHANNELS + 1];  // 1..8; [0] counts any other number
  uint64_t total = 0;
  bool keeping = false;         // samples go to `pending` for the files
  std::vector<Sample> pending;  // not yet taken by the recorder
  bool closed = false;
  // The channels of the stream's current pass (bit per channel); with
  // closingAtPassEnd the sample that starts the next pass closes.
  uint32_t passChannels = 0;
  bool closingAtPassEnd = false;
  uint64_t originNanos = 0;
};

extern Capture capture;

// Sets the origin to now; `keeping`: the samples are kept for the files.
void startCapture(bool keeping);
// Seconds since the capture's origin.
double secondsNow();
// The sample callback handed to INITIALISE.
void ZRK_CALL onSample(int32_t channel, float value);
// Ends counting: a sample still on its way after CLOSEPORT is not counted.
void closeCapture();
// Ends counting where the stream's current pass over its channels ends:
// the device sends its channels in turn, and the first sample of a channel
// the pass already has (which starts the next row of a --wide recording)
// closes the capture instead of being counted. captureClosed() tells when.
void closeCaptureAtPassEnd();
bool captureClosed();
// The samples kept since the last call, in arrival order; `spare` (empty,
// with capacity) takes their place.
std::vector<Sample> takeSamples(std::vector<Sample> &&spare);

struct Snapshot {
  ChannelStats channel[CHANNELS + 1];
  uint64_t total;
  double t;
};

Snapshot snapshot();

}  // namespace zrkmon
