/*
 * Keeps the latest samples of each channel in a ring and computes the legend's figures, value
 * ranges and tick steps. Traces::add() sorts a batch into the rings; summarize() cuts its window
 * out of one with lowerBound(), a binary search that needs times in order.
 */
#include "traces.h"

#include <algorithm>
#include <cmath>

namespace scope {

void Trace::push(double t, float v) {
  // The storage is allocated at the first sample, so a channel that never sends takes none.
  if (t_.empty()) {
    t_.resize(CAPACITY);
    v_.resize(CAPACITY);
  }
  t_[head_] = t;
  v_[head_] = v;
  head_ = (head_ + 1) % CAPACITY;
  size_ = std::min(size_ + 1, CAPACITY);
}

size_t Trace::lowerBound(double t) const {
  size_t lo = 0, hi = size_;
  while (lo < hi) {
    const size_t mid = lo + (hi - lo) / 2;
    if (time(mid) < t)
      lo = mid + 1;
    else
      hi = mid;
  }
  return lo;
}

void Traces::add(const std::vector<Sample> &batch) {
  for (const Sample &s : batch) {
    // The channel is used as an index below, so others must be dropped here.
    if (s.channel < 1 || s.channel > CHANNELS) continue;
    channel[s.channel].push(s.t, s.value);
    seen[s.channel] = true;
    ++count[s.channel];
  }
}

std::vector<int> Traces::present() const {
  std::vector<int> out;
  for (int ch = 1; ch <= CHANNELS; ++ch)
    if (seen[ch]) out.push_back(ch);
  return out;
}

Summary summarize(const Trace &trace, double start, double end) {
  Summary s;
  // The next double after end makes the window include a sample exactly at end.
  const size_t from = trace.lowerBound(start), to = trace.lowerBound(std::nextafter(end, 1e300));
  for (size_t i = from; i < to; ++i) {
    const float v = trace.value(i);
    if (!std::isfinite(v)) continue;
    if (!s.any) s.min = s.max = v;
    s.min = std::min(s.min, v);
    s.max = std::max(s.max, v);
    s.last = v;
    s.any = true;
  }
  const size_t lastSecond = trace.lowerBound(std::max(start, end - 1.0));
  // A window shorter than a second is divided by its own length: 40 samples in 0.5 s give 80 per
  // second.
  const double span = std::min(1.0, end - start);
  s.rate = span > 0 ? static_cast<double>(to - lastSecond) / span : 0;
  return s;
}

Range paddedRange(double lo, double hi) {
  if (!(hi - lo > 1e-9 * std::max(1.0, std::fabs(hi)))) return {lo - 1, hi + 1};
  const double pad = (hi - lo) * 0.05;
  return {lo - pad, hi + pad};
}

double niceStep(double span, int parts) {
  const double raw = span / parts;
  const double power = std::pow(10.0, std::floor(std::log10(raw)));
  const double f = raw / power;
  // A span of 20 in 5 parts gives raw 4, power 1 and f 4, so the step is 5.
  return (f < 1.5 ? 1 : f < 3.5 ? 2 : f < 7.5 ? 5 : 10) * power;
}

double niceStepAtLeast(double least) {
  double power = std::pow(10.0, std::floor(std::log10(least)));
  for (;;) {
    for (double f : {1.0, 2.0, 5.0})
      if (f * power >= least * (1 - 1e-12)) return f * power;
    power *= 10;
  }
}

}  // namespace scope
