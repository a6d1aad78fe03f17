// The samples as the driver hands them to zrkmon: per-device and
// per-channel counters for the view and the summary, and the samples (and
// the driver's events, in the queue mode's block reads) on their way to
// the files.
#pragma once

#include <cmath>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "zarnik.h"

namespace zrkmon {

constexpr int CHANNELS = 8;
constexpr int DEVICES = 4;

// A sample, or (channel 0) an event of the driver's stream: its kind in
// `value`, its argument in `count`, device 0 for a host marker.
struct Sample {
  double t;  // arrival: seconds since the capture's origin, just before OPENPORT
  float value;
  int32_t channel;
  int32_t device = 1;
  // The frame's number in its device's stream, and when the device sent
  // it (seconds since the capture's origin, on the driver's clock); -1 and
  // NaN where the driver does not tell (callbacks, READSAMPLES).
  int64_t count = -1;
  double deviceTime = NAN;
};

struct ChannelStats {
  uint64_t count = 0;
  float last = 0, min = 0, max = 0;
};

// One device's part of the stream. Frames are samples (a frame carries one
// channel's value); a gap is a jump in the frame counts, the frames it
// misses are lost (a full queue, a purge), wherever they were lost.
struct DeviceStats {
  ChannelStats channel[CHANNELS + 1];  // 1..8; [0] counts any other number
  uint64_t total = 0;                  // samples
  uint64_t gaps = 0, missing = 0;      // from the counts
  uint64_t events = 0;                 // the driver's events of this device (device 0: markers)
  int64_t lastCount = -1;              // -1: none since the device's start-up
  bool closed = false;
  // The channels of the device's current pass (bit per channel); with
  // closingAtPassEnd the sample that starts its next pass closes it.
  uint32_t passChannels = 0;
};

// Filled by the callback, on whichever thread the driver delivers on, or
// by the queue's reader. The callback holds up the next sample until it
// returns, so it only updates counters and appends to a buffer that the
// recorder swaps out a few times a second, under a lock that the other
// threads hold only briefly.
struct Capture {
  std::mutex lock;
  ChannelStats channel[CHANNELS + 1];  // every device's samples together
  uint64_t total = 0;
  DeviceStats device[DEVICES + 1];  // 1..4; [0] the markers
  bool keeping = false;             // samples go to `pending` for the files
  std::vector<Sample> pending;      // not yet taken by the recorder
  bool closed = false;
  bool closingAtPassEnd = false;
  uint64_t originNanos = 0;
  double clockOrigin = NAN;  // the driver's clock at the origin
};

extern Capture capture;

// Counts one entry of a device's stream into its stats: a sample into its
// channel and frames, its count against the last (a jump is a gap); an
// event into its events (after a reopen the counts start afresh).
void countEntry(DeviceStats &d, const Sample &s);

// Sets the origin to now; `keeping`: the samples are kept for the files;
// `driverClock`: the driver's clock (DRIVERCLOCK) now, or NaN.
void startCapture(bool keeping, double driverClock = NAN);
// Seconds since the capture's origin.
double secondsNow();
// The sample callback handed to INITIALISE (device 1's samples).
void ZRK_CALL onSample(int32_t channel, float value);
// The entries of one READBLOCK, in stream order (devices, counts and
// times as READBLOCK filled them; times on the driver's clock).
void onBlock(const int32_t *devices, const int32_t *channels, const float *values, const int64_t *counts,
             const double *times, intptr_t n);
// Ends counting: a sample still on its way after CLOSEPORT is not counted.
void closeCapture();
// Ends counting where each device's current pass over its channels ends:
// the device sends its channels in turn, and the first sample of a channel
// the pass already has (which starts the next row of a --wide recording)
// closes that device's capture instead of being counted. captureClosed()
// tells when every device that streamed is closed.
void closeCaptureAtPassEnd();
bool captureClosed();
// The samples kept since the last call, in arrival order; `spare` (empty,
// with capacity) takes their place.
std::vector<Sample> takeSamples(std::vector<Sample> &&spare);

// The name of a driver event's kind ("marker", "gap", ...), "kind N" for
// one this zrkmon does not know.
std::string eventKindName(int kind);

struct Snapshot {
  ChannelStats channel[CHANNELS + 1];
  uint64_t total;
  DeviceStats device[DEVICES + 1];
  double t;
};

Snapshot snapshot();

}  // namespace zrkmon
