/*
 * Turns the driver's stream into counters and a buffer of entries for the files. onSample and
 * onBlock stamp what arrives with seconds since the origin and pass it to addSample or addEvent,
 * which count it and, when keeping, append it to capture.pending for takeSamples to swap out. Both
 * helpers work on the one global capture and expect its lock to be held. startCapture has to run
 * first, since the times are measured from the origin it sets.
 */
#include "capture.h"

#include <algorithm>
#include <string>

#include "host.h"

namespace zrkmon {

Capture capture;

namespace {

// nanos must not lie before the origin: the subtraction is unsigned and would wrap. 3500000000 ns
// after it gives 3.5.
double secondsAt(uint64_t nanos) { return static_cast<double>(nanos - capture.originNanos) / 1e9; }

void addToChannel(ChannelStats &c, float value) {
  // The first value replaces the initial zeros: 5 and then 7 give a min of 5, not 0.
  if (c.count == 0) c.min = c.max = value;
  c.min = std::min(c.min, value);
  c.max = std::max(c.max, value);
  c.last = value;
  ++c.count;
}

// An event of the driver's stream, with the lock held. A --wide recording
// writes every device's open row before an event's row, so each device's
// pass starts afresh here too: the pass that ends the capture is then the
// recording's last row, whole.
void addEvent(const Sample &s) {
  const int dev = s.device >= 0 && s.device <= DEVICES ? s.device : 0;
  if (capture.closed) return;
  for (DeviceStats &d : capture.device) d.passChannels = 0;
  countEntry(capture.device[dev], s);
  if (capture.keeping) capture.pending.push_back(s);
}

// One sample, with the lock held.
void addSample(const Sample &s) {
  const int dev = s.device >= 1 && s.device <= DEVICES ? s.device : 0;
  DeviceStats &d = capture.device[dev];
  const int slot = s.channel >= 1 && s.channel <= CHANNELS ? s.channel : 0;
  // A channel seen twice marks a new pass: with 1, 2, 3, 1 the second 1 finds its bit set and,
  // once a close at the pass end is asked for, closes the device before being counted.
  if (d.passChannels & (1u << slot)) {
    if (capture.closingAtPassEnd) d.closed = true;
    d.passChannels = 0;
  }
  d.passChannels |= 1u << slot;
  if (capture.closed || d.closed) return;
  addToChannel(capture.channel[slot], s.value);
  ++capture.total;
  countEntry(d, s);
  if (capture.keeping) capture.pending.push_back(s);
}

}  // namespace

// The counts number a device's frames from its start-up on: a jump is a
// gap, and a reopen starts them again at 0 (no gap).
void countEntry(DeviceStats &d, const Sample &s) {
  if (s.channel == 0) {
    ++d.events;
    if (static_cast<int>(s.value) == ZRK_EVENT_REOPENED) d.lastCount = -1;
    return;
  }
  addToChannel(d.channel[s.channel >= 1 && s.channel <= CHANNELS ? s.channel : 0], s.value);
  ++d.total;
  if (s.count < 0) return;
  // After count 7 a count of 10 is one gap with 2 missing, frames 8 and 9; a count that does not
  // move forward adds none but still becomes the last.
  if (d.lastCount >= 0 && s.count > d.lastCount + 1) {
    ++d.gaps;
    d.missing += static_cast<uint64_t>(s.count - d.lastCount - 1);
  }
  d.lastCount = s.count;
}

void startCapture(bool keeping, double driverClock) {
  capture.keeping = keeping;
  if (keeping) capture.pending.reserve(1 << 16);
  capture.originNanos = zrktools::monotonicNanos();
  capture.clockOrigin = driverClock;
}

double secondsNow() { return secondsAt(zrktools::monotonicNanos()); }

void ZRK_CALL onSample(int32_t channel, float value) {
  // Taken before the lock, so that waiting for it does not make the sample look later.
  const uint64_t now = zrktools::monotonicNanos();
  const std::lock_guard<std::mutex> hold(capture.lock);
  addSample({secondsAt(now), value, channel});
}

void onBlock(const int32_t *devices, const int32_t *channels, const float *values, const int64_t *counts,
             const double *times, intptr_t n) {
  const double now = secondsNow();
  const std::lock_guard<std::mutex> hold(capture.lock);
  for (intptr_t i = 0; i < n; ++i) {
    Sample s{now, values[i], channels[i]};
    s.device = devices ? devices[i] : 1;
    s.count = counts ? counts[i] : -1;
    s.deviceTime = times ? times[i] - capture.clockOrigin : NAN;
    if (s.channel == 0)
      addEvent(s);
    else
      addSample(s);
  }
}

void closeCapture() {
  const std::lock_guard<std::mutex> hold(capture.lock);
  capture.closed = true;
}

void closeCaptureAtPassEnd() {
  const std::lock_guard<std::mutex> hold(capture.lock);
  capture.closingAtPassEnd = true;
}

bool captureClosed() {
  const std::lock_guard<std::mutex> hold(capture.lock);
  if (capture.closed) return true;
  bool any = false;
  for (int dev = 1; dev <= DEVICES; ++dev) {
    const DeviceStats &d = capture.device[dev];
    // A device without samples is passed over, as it has no pass to end; if none has samples the
    // answer stays false.
    if (!d.total) continue;
    if (!d.closed) return false;
    any = true;
  }
  return any;
}

std::vector<Sample> takeSamples(std::vector<Sample> &&spare) {
  spare.clear();
  {
    const std::lock_guard<std::mutex> hold(capture.lock);
    // The swap holds the lock equally briefly for few or many samples, and hands the spare's
    // capacity to pending.
    std::swap(spare, capture.pending);
  }
  return std::move(spare);
}

std::string eventKindName(int kind) {
  switch (kind) {
    case ZRK_EVENT_MARKER:
      return "marker";
    case ZRK_EVENT_GAP:
      return "gap";
    case ZRK_EVENT_REMOVED:
      return "removed";
    case ZRK_EVENT_REOPENED:
      return "reopened";
    case ZRK_EVENT_PURGE:
      return "purge";
    default:
      return "kind " + std::to_string(kind);
  }
}

Snapshot snapshot() {
  Snapshot s;
  {
    const std::lock_guard<std::mutex> hold(capture.lock);
    std::copy(std::begin(capture.channel), std::end(capture.channel), std::begin(s.channel));
    std::copy(std::begin(capture.device), std::end(capture.device), std::begin(s.device));
    s.total = capture.total;
  }
  s.t = secondsNow();
  return s;
}

}  // namespace zrkmon
