#include "capture.h"

#include <algorithm>

namespace zrkmon {

Capture capture;

double secondsNow() {
  LARGE_INTEGER now;
  QueryPerformanceCounter(&now);
  return static_cast<double>(now.QuadPart - capture.origin) * capture.secondsPerTick;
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
    if (capture.kept.size() < capture.keepLimit)
      capture.kept.push_back(
          {static_cast<double>(now.QuadPart - capture.origin) * capture.secondsPerTick, value, channel});
    else if (capture.keepLimit)
      ++capture.notKept;
  }
  ReleaseSRWLockExclusive(&capture.lock);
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
