// A recording of a run as CSV, written while the run goes on, so that a
// crash or Ctrl+C keeps what was recorded up to the last flush.
//
// The file:
//   # key: value                  metadata, one line each, as given
//   time_s,channel,value          columns (long format), or
//   time_s,ch1,...,ch8            columns (wide format)
//   rows
//   # event at 3.512 s: text      an event, where it happened among the rows
//
// Long format: one row per sample. Wide format: one row per pass over the
// channels (a device sends its channels in turn): a row collects at most
// one value per channel and a value for a channel the row already has
// starts the next row; time_s is the row's first sample, and a channel
// with no value in the row is left empty.
//
// The separator is ',' by default; with ';' numbers are written with a
// decimal comma, as spreadsheets in such locales read them.
//
// Not thread-safe: one thread writes a recording.
#pragma once

#include <cstdio>
#include <string>
#include <utility>
#include <vector>

namespace zrktools {

struct RecordingFormat {
  bool wide = false;
  char separator = ',';
};

class Recording {
 public:
  static constexpr int CHANNELS = 8;

  Recording() = default;
  Recording(const Recording &) = delete;
  Recording &operator=(const Recording &) = delete;
  ~Recording() { close(); }

  // Creates (or empties) the file. False with errno's text in `error`.
  bool open(const std::wstring &path, const RecordingFormat &format, std::string &error);
  bool isOpen() const { return file_ != nullptr; }

  // The '#' lines and the column line; once, before any row.
  void writeHeader(const std::vector<std::pair<std::string, std::string>> &metadata);
  bool headerWritten() const { return headerWritten_; }

  // t: seconds from the run's origin, in increasing order.
  void addSample(double t, int channel, float value);
  void addEvent(double t, const std::string &text);

  // Hands everything written so far to the system (a crash of the process
  // then loses nothing of it). A wide row still collecting values is held
  // back unless its first value is more than a second older than `now`.
  bool flush(double now);
  // Writes any open row, flushes and closes; true when every write worked.
  bool close();

  unsigned long long rows() const { return rows_; }

 private:
  std::string number(const char *fmt, double v) const;
  void writeRow();

  FILE *file_ = nullptr;
  std::vector<char> buffer_;
  RecordingFormat format_;
  bool headerWritten_ = false;
  bool failed_ = false;
  unsigned long long rows_ = 0;
  // The wide row being collected.
  bool rowOpen_ = false;
  double rowTime_ = 0;
  bool has_[CHANNELS + 1] = {};
  float value_[CHANNELS + 1] = {};
};

// Whether samples (anything with a `channel`, in stream order) have shown
// every channel of their stream: a device sends its channels in turn, so
// that is so once a channel repeats. A recording's header names them.
template <class Samples>
bool showsEveryChannel(const Samples &samples) {
  bool seen[Recording::CHANNELS + 1] = {};
  for (const auto &s : samples) {
    const int ch = s.channel >= 1 && s.channel <= Recording::CHANNELS ? s.channel : 0;
    if (seen[ch]) return true;
    seen[ch] = true;
  }
  return false;
}

}  // namespace zrktools
