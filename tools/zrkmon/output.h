// The files of a run: the samples as CSV and a plot as SVG.
#pragma once

#include <string>
#include <vector>

#include "capture.h"

namespace zrkmon {

bool writeCsv(const std::wstring &path, const std::vector<Kept> &kept);
// `duration`: the run's length in seconds, the end of the time axis.
bool writeSvg(const std::wstring &path, const std::vector<Kept> &kept, double duration);

}  // namespace zrkmon
