// Recording to CSV in zrkmon's format: time_s,channel,value, one row per
// sample, time_s from OPENPORT. Rows are written by the window thread as
// it takes each batch from the inbox, and flushed at least once a second.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "intake.h"

namespace scope {

class Recorder {
 public:
  ~Recorder();
  bool start(const std::wstring &path, std::wstring &error);
  void write(const std::vector<Sample> &batch);
  void flushIfDue();
  bool stop(std::wstring &error);

  bool active() const { return file_ != nullptr; }
  uint64_t rows() const { return rows_; }
  std::wstring name() const;  // the file name without its folder

 private:
  FILE *file_ = nullptr;
  std::vector<char> buffer_;
  std::wstring path_;
  uint64_t rows_ = 0;
  double flushedAt_ = 0;
};

}  // namespace scope
