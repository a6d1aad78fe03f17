// Takes the samples and events to the files while the run goes on: the
// CSV (written and flushed four times a second, so a crash or Ctrl+C keeps
// all but the last moments) and the samples kept for the plot.
#pragma once

#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "capture.h"
#include "host.h"
#include "recording.h"
#include "runlog.h"

namespace zrkmon {

using zrktools::Metadata;

class Recorder {
 public:
  // csv: an open recording, or null; `metadata` heads it, followed by the
  // channels of the stream, once those are known. keep: how many samples
  // to keep for the plot (0: none).
  void start(zrktools::Recording *csv, const Metadata &metadata, const RunLog &log, size_t keep);
  // The last pass (the capture is closed by then) and the thread's end.
  void stop();

  const std::vector<Sample> &kept() const { return kept_; }
  unsigned long long notKept() const { return notKept_; }
  bool csvFailed() const { return csvFailed_; }

 private:
  void run();
  void pass(bool last);
  bool headerDue(bool last) const;
  void writeHeader();
  void write(const std::vector<Sample> &samples, const std::vector<Event> &events);

  zrktools::Recording *csv_ = nullptr;
  Metadata metadata_;
  const RunLog *log_ = nullptr;
  size_t keep_ = 0;
  std::vector<Sample> kept_, held_, spare_;
  unsigned long long notKept_ = 0;
  size_t eventsWritten_ = 0;
  bool seen_[CHANNELS + 1] = {};
  bool csvFailed_ = false;
  zrktools::StopSignal stop_;
  std::thread thread_;
};

}  // namespace zrkmon
