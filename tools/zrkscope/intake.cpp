#include "intake.h"

#include <algorithm>

namespace scope {

namespace {

LONGLONG origin = 0;
double secondsPerTick = 0;

}  // namespace

void startClock() {
  LARGE_INTEGER f, now;
  QueryPerformanceFrequency(&f);
  QueryPerformanceCounter(&now);
  secondsPerTick = 1.0 / static_cast<double>(f.QuadPart);
  origin = now.QuadPart;
}

double secondsNow() {
  LARGE_INTEGER now;
  QueryPerformanceCounter(&now);
  return static_cast<double>(now.QuadPart - origin) * secondsPerTick;
}

Inbox::Inbox() { items_.reserve(4096); }

void Inbox::push(const Sample &s) { push(&s, 1); }

void Inbox::push(const Sample *s, size_t n) {
  AcquireSRWLockExclusive(&lock_);
  const size_t room = CAPACITY - std::min(CAPACITY, items_.size());
  const size_t kept = std::min(room, n);
  items_.insert(items_.end(), s, s + kept);
  ReleaseSRWLockExclusive(&lock_);
  if (kept < n) dropped_ += n - kept;
}

void Inbox::take(std::vector<Sample> &out) {
  out.clear();
  AcquireSRWLockExclusive(&lock_);
  items_.swap(out);
  ReleaseSRWLockExclusive(&lock_);
}

Inbox &inbox() {
  static Inbox box;
  return box;
}

void ZRK_CALL onSample(int32_t channel, float value) { inbox().push({secondsNow(), value, channel}); }

void QueueReader::start(const Driver &d) {
  driver_ = &d;
  stop_ = false;
  thread_ = std::thread([this] { run(); });
}

void QueueReader::stop() {
  stop_ = true;
  if (thread_.joinable()) thread_.join();
}

// READSAMPLES gives no time stamps, so the samples of one read are spread
// evenly over the time since the previous read (at most 50 ms back): the
// queue is read every few milliseconds, so that is close to when each one
// arrived. A short pause after a small read lets the next read take a
// block rather than a handful.
void QueueReader::run() {
  constexpr int32_t BLOCK = 4096;
  std::vector<int32_t> channels(BLOCK);
  std::vector<float> values(BLOCK);
  std::vector<Sample> batch(BLOCK);
  double previous = secondsNow(), lostPolled = previous;
  while (!stop_) {
    const intptr_t n = driver_->READSAMPLES(channels.data(), values.data(), BLOCK, 20);
    const double now = secondsNow();
    if (n > 0) {
      const double from = std::max(previous, now - 0.05);
      for (intptr_t i = 0; i < n; ++i)
        batch[static_cast<size_t>(i)] = {from + (now - from) * static_cast<double>(i + 1) / static_cast<double>(n),
                                         values[static_cast<size_t>(i)], channels[static_cast<size_t>(i)]};
      inbox().push(batch.data(), static_cast<size_t>(n));
      previous = now;
    }
    if (now - lostPolled >= 0.25) {
      const intptr_t lost = driver_->LOSTSAMPLES();
      if (lost > 0) lost_ += static_cast<uint64_t>(lost);
      lostPolled = now;
    }
    if (n < 0)
      Sleep(50);  // not in queue mode (yet): nothing to wait on
    else if (n < BLOCK / 16)
      Sleep(4);
  }
}

}  // namespace scope
