// The samples the view can show: per channel a bounded ring of (time, value),
// owned by the window thread, and what the legend and the ranges are
// computed from. No locks: the intake hands samples over in batches.
// Portable (no <windows.h>), so that it is tested natively too.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "sample.h"

namespace scope {

constexpr int CHANNELS = 8;

// Times pushed must not decrease (each intake path stamps in order).
class Trace {
 public:
  // A minute of one channel at the device's line rate (15,360 frames/s
  // over eight channels) and some to spare.
  static constexpr size_t CAPACITY = 1 << 17;

  void push(double t, float v);
  size_t size() const { return size_; }
  // i = 0 is the oldest sample kept.
  double time(size_t i) const { return t_[at(i)]; }
  float value(size_t i) const { return v_[at(i)]; }
  // The first index whose time is >= t (size() when none).
  size_t lowerBound(double t) const;

 private:
  size_t at(size_t i) const { return (head_ + CAPACITY - size_ + i) % CAPACITY; }
  std::vector<double> t_;
  std::vector<float> v_;
  size_t head_ = 0, size_ = 0;  // head_: the next slot written
};

struct Traces {
  Trace channel[CHANNELS + 1];  // 1..8; [0] unused
  bool seen[CHANNELS + 1] = {};
  uint64_t count[CHANNELS + 1] = {};  // every sample taken, not only those kept

  void add(const std::vector<Sample> &batch);
  // Channels seen so far, in increasing order.
  std::vector<int> present() const;
};

// What the legend shows of one channel over the time window.
struct Summary {
  bool any = false;
  float last = 0, min = 0, max = 0;
  double rate = 0;  // samples/s over the last second up to the window's end
};

Summary summarize(const Trace &trace, double start, double end);

// The value range a trace is drawn in: the data's, widened by 5 % of its
// span on each side (a flat line gets +-1 around its value).
struct Range {
  double lo = -1, hi = 1;
};
Range paddedRange(double lo, double hi);

// A step of 1, 2 or 5 times a power of ten that cuts `span` into about
// `parts` pieces.
double niceStep(double span, int parts);
// The smallest step of 1, 2 or 5 times a power of ten that is at least
// `least` (> 0): the densest ticks that keep their labels apart.
double niceStepAtLeast(double least);

}  // namespace scope
