// Recording to CSV with the host tools' shared writer (tools/common), in
// zrkmon's long format: '#' metadata lines, time_s,channel,index,value, one
// row per sample (time_s from OPENPORT, index from the recording's start),
// and '#' event lines where they happened. The window thread writes each batch it takes from the inbox;
// the file is flushed at least once a second.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "recording.h"
#include "sample.h"

namespace scope {

using zrktools::Metadata;

class Recorder {
 public:
  ~Recorder();
  // `metadata` gives the lines that head the file (the channels of the
  // stream follow them); it is asked when the header is written.
  bool start(const std::wstring &path, std::function<Metadata()> metadata, std::wstring &error);
  // `ready`: what the metadata tells is known (the header waits for it).
  void write(const std::vector<Sample> &batch, double now, bool ready);
  void event(double t, const std::string &text);
  void flushIfDue(double now);
  bool stop(std::wstring &error);

  bool active() const { return csv_.isOpen(); }
  uint64_t rows() const { return csv_.rows() + held_.size(); }
  std::wstring name() const;  // the file name without its folder

 private:
  bool headerDue(double now) const;
  void writeHeader();

  zrktools::Recording csv_;
  std::function<Metadata()> metadata_;
  // Until the header names the stream's channels: what came so far.
  std::vector<Sample> held_;
  std::vector<std::pair<double, std::string>> heldEvents_;
  std::wstring path_;
  double flushedAt_ = 0;
};

}  // namespace scope
