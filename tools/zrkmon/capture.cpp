#include "capture.h"

#include <algorithm>

#include "host.h"

namespace zrkmon {

Capture capture;

namespace {

double secondsAt(uint64_t nanos) { return static_cast<double>(nanos - capture.originNanos) / 1e9; }

}  // namespace

void startCapture(bool keeping) {
  capture.keeping = keeping;
  if (keeping) capture.pending.reserve(1 << 16);
  capture.originNanos = zrktools::monotonicNanos();
}

double secondsNow() { return secondsAt(zrktools::monotonicNanos()); }

void ZRK_CALL onSample(int32_t channel, float value) {
  const uint64_t now = zrktools::monotonicNanos();
  const std::lock_guard<std::mutex> hold(capture.lock);
  const int slot = channel >= 1 && channel <= CHANNELS ? channel : 0;
  if (capture.passChannels & (1u << slot)) {
    if (capture.closingAtPassEnd) capture.closed = true;
    capture.passChannels = 0;
  }
  capture.passChannels |= 1u << slot;
  if (!capture.closed) {
    ChannelStats &c = capture.channel[slot];
    if (c.count == 0) c.min = c.max = value;
    c.min = std::min(c.min, value);
    c.max = std::max(c.max, value);
    c.last = value;
    ++c.count;
    ++capture.total;
    if (capture.keeping) capture.pending.push_back({secondsAt(now), value, channel});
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
  return capture.closed;
}

std::vector<Sample> takeSamples(std::vector<Sample> &&spare) {
  spare.clear();
  {
    const std::lock_guard<std::mutex> hold(capture.lock);
    std::swap(spare, capture.pending);
  }
  return std::move(spare);
}

Snapshot snapshot() {
  Snapshot s;
  {
    const std::lock_guard<std::mutex> hold(capture.lock);
    std::copy(std::begin(capture.channel), std::end(capture.channel), std::begin(s.channel));
    s.total = capture.total;
  }
  s.t = secondsNow();
  return s;
}

}  // namespace zrkmon
