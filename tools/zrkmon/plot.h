// The plot of a run as SVG.
#pragma once

#include <cstdio>
#include <vector>

#include "capture.h"
#include "runlog.h"

namespace zrkmon {

// Writes the plot to `file` (opened for writing when the run started) and
// closes it. `duration`: the run's length in seconds, the end of the time
// axis; `panels`: one panel per channel, each with its own value axis,
// instead of all channels on one.
bool writeSvg(FILE *file, const std::vector<Sample> &samples, const std::vector<Event> &events, double duration,
              bool panels);

}  // namespace zrkmon
