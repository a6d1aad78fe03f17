#include "capture.h"

#include <algorithm>

namespace zrkmon {

Capture capture;

namespace {

double secondsAt(LONGLONG ticks) { return static_cast<double>(ticks - capture.origin) * capture.secondsPerTick; }

}  // namespace

void startCapture(bool keeping) {
  LARGE_INTEGER f, now;
  QueryPerformanceFrequency(&f);
  capture.secondsPerTick = 1.0 / static_cast<double>(f.QuadPart);
  capture.keeping = keeping;
  if (keeping) capture.pending.reserve(1 << 16);
  QueryPerformanceCounter(&now);
  capture.origin = now.QuadPart;
}

double secondsNow() {
  LARGE_INTEGER now;
  QueryPerformanceCounter(&now);
  return secondsAt(now.QuadPart);
}

void ZRK_CALL onSample(int32_t channel, float value) {
  LARGE_INTEGER now;
  QueryPerformanceCounter(&now);
  AcquireSRWLockExclusive(&capture.lock);
  if (!capture.closed) {
    ChannelStats &c = capture.channel[channel >= 1 && channel <= CHANNELS ? channel : 0];
    if (c.count == 0) c.min = c.max = value;
    c.min = std::min(c.min, value);
    c.max = std::max(c.max, value);
    c.last = value;
    ++c.count;
    ++capture.total;
    if (capture.keeping) capture.pending.push_back({secondsAt(now.QuadPart), value, channel});
  }
  ReleaseSRWLockExclusive(&capture.lock);
}

void closeCapture() {
  AcquireSRWLockExclusive(&capture.lock);
  capture.closed = true;
  ReleaseSRWLockExclusive(&capture.lock);
}

std::vector<Sample> takeSamples(std::vector<Sample> &&spare) {
  spare.clear();
  AcquireSRWLockExclusive(&capture.lock);
  std::swap(spare, capture.pending);
  ReleaseSRWLockExclusive(&capture.lock);
  return std::move(spare);
}

Snapshot snapshot() {
  Snapshot s;
  AcquireSRWLockExclusive(&capture.lock);
  std::copy(std::begin(capture.channel), std::end(capture.channel), std::begin(s.channel));
  s.total = capture.total;
  ReleaseSRWLockExclusive(&capture.lock);
  s.t = secondsNow();
  return s;
}

}  // namespace zrkmon
