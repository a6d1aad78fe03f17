// The plot of a run as SVG.
#pragma once

#include <cstdint>
#include <cstdio>
#include <vector>

#include "capture.h"
#include "runlog.h"

namespace zrkmon {

// The samples the plot draws, thinned as they come so that a run of any
// length fits in a store of a fixed size and the chart covers all of it.
// Per channel the run's time is cut into slices, and a slice keeps what a
// pixel column of the chart shows of it: its first, lowest, highest and
// last sample, its count, and its longest pause between two samples (where
// the line breaks). Slices start 1/1024 s wide; when the run outgrows
// SLICES of them, neighbours merge in pairs and the width doubles, so a
// run is always cut into between SLICES/2 and SLICES slices: several per
// pixel column of the chart, whatever its length.
struct PlotSlice {
  Sample first{}, lo{}, hi{}, last{};
  uint64_t count = 0;
  double pause = 0, pauseFrom = 0;  // the longest pause, and when it began
};

class PlotData {
 public:
  static constexpr size_t SLICES = 4096;

  void add(const Sample &s);
  // Every sample added, drawn or not (a value that is not a number).
  uint64_t samples() const { return samples_; }
  double sliceWidth() const { return width_; }
  // Device 1..4's channel 1..8's slices in time order, empty ones included.
  const std::vector<PlotSlice> &series(int device, int ch) const { return slices_[device][ch]; }

 private:
  void widen();

  double width_ = 1.0 / 1024;
  uint64_t samples_ = 0;
  std::vector<PlotSlice> slices_[DEVICES + 1][CHANNELS + 1];
};

// Writes the plot to `file` (opened for writing when the run started) and
// closes it. `duration`: the run's length in seconds, the end of the time
// axis; `panels`: one panel per channel, each with its own value axis,
// instead of all channels on one. Several devices get a panel each (with
// `panels` one per device and channel), one below the other on the same
// time axis.
bool writeSvg(FILE *file, const PlotData &data, const std::vector<Event> &events, double duration, bool panels);

}  // namespace zrkmon
