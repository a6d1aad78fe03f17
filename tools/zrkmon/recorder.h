// Takes the samples and events to the files while the run goes on: the
// CSV (written and flushed four times a second, so a crash or Ctrl+C keeps
// all but the last moments) and the samples kept for the plot.
#pragma once

#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "capture.h"
#include "plot.h"
#include "host.h"
#include "recording.h"
#include "runlog.h"

namespace zrkmon {

using zrktools::Metadata;

class Recorder {
 public:
  // csv: an open recording, or null; `metadata` heads it, followed by the
  // channels of the stream, once those are known. plot: the samples go to
  // plot() too.
  void start(zrktools::Recording *csv, const Metadata &metadata, const RunLog &log, bool plot);
  // The last pass (the capture is closed by then) and the thread's end.
  void stop();

  const PlotData &plot() const { return plot_; }
  // The events of the driver's stream (markers, gaps, ...) for the plot,
  // at their times on the driver's clock.
  const std::vector<Event> &streamEvents() const { return streamEvents_; }
  bool csvFailed() const { return csvFailed_; }

 private:
  void run();
  void pass(bool last);
  bool headerDue(bool last) const;
  void writeHeader();
  void write(const std::vector<Sample> &samples, const std::vector<Event> &events);
  void writeEntry(const Sample &s);
  void plotEntry(const Sample &s);

  zrktools::Recording *csv_ = nullptr;
  Metadata metadata_;
  const RunLog *log_ = nullptr;
  bool plotting_ = false;
  PlotData plot_;
  std::vector<Event> streamEvents_;
  std::vector<Sample> held_, spare_;
  size_t eventsWritten_ = 0;
  bool seen_[CHANNELS + 1] = {};
  bool csvFailed_ = false;
  zrktools::StopSignal stop_;
  std::thread thread_;
};

}  // namespace zrkmon
