// A recording of a run as CSV, written while the run goes on, so that a
// crash or Ctrl+C keeps what was recorded up to the last flush.
//
// The file:
//   # key: value                  metadata, one line each (runMetadata)
//   time_s,channel,index,value    columns (long format), or
//   time_s,index,ch1,...,ch8      columns (wide format)
//   rows
//   # event at 3.512 s: text      an event, where it happened among the rows
//
// time_s is when the host got the sample, which bunches the samples of one
// read together; `index` counts a channel's samples from 0 since the
// recording began, so that a reader can rebuild the device's own timing
// (sample k of a channel streaming at r samples/s is k / r seconds in).
//
// Long format: one row per sample. Wide format: one row per pass over the
// channels (a device sends its channels in turn): a row collects at most
// one value per channel and a value for a channel the row already has
// starts the next row; time_s and index are those of the row's first
// sample, and a channel with no value in the row is left empty.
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

using Metadata = std::vector<std::pair<std::string, std::string>>;

// What both tools say about a run at the head of its recording, in the
// same keys and order.
struct RunFacts {
  std::string tool, version;  // "zrkmon", "2.1"
  std::string driver;         // "Zarnik64.dll 2.1, file version 2.1.0.0" (driverText)
  std::string d2xx;           // d2xxText, or "not found"
  std::string start;          // isoTimeNow() just before OPENPORT
  std::string delivery;       // "caller-thread", "cross-thread" or "queue"
  long long devices = 0;      // DEVICECOUNT
  std::vector<std::string> deviceTexts;  // the ZRK devices in the driver's order
  std::string calibration;               // "gain 10, offset 2"
};

// tool, driver, ftd2xx.dll, start, delivery, devices, device N,
// calibration, and what the columns time_s, index and value hold; the
// recorder adds "channels" once the stream has shown them (channelList).
Metadata runMetadata(const RunFacts &facts);

class Recording {
 public:
  static constexpr int CHANNELS = 8;

  Recording() = default;
  Recording(const Recording &) = delete;
  Recording &operator=(const Recording &) = delete;
  ~Recording() { close(); }

  // Creates (or empties) the file. False with errno's text in `error`.
  bool open(const std::wstring &path, const RecordingFormat &format, std::string &error);
  // Writes to a stream that stays open after close() (standard output),
  // flushed as a file is.
  void open(FILE *stream, const RecordingFormat &format);
  bool isOpen() const { return file_ != nullptr; }

  // The '#' lines and the column line; once, before any row.
  void writeHeader(const Metadata &metadata);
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
  static int slot(int channel) { return channel >= 1 && channel <= CHANNELS ? channel : 0; }

  void start(FILE *file, bool owned, const RecordingFormat &format);

  FILE *file_ = nullptr;
  bool owned_ = false;  // close() closes file_
  std::vector<char> buffer_;
  RecordingFormat format_;
  bool headerWritten_ = false;
  bool failed_ = false;
  unsigned long long rows_ = 0;
  // Per channel the index its next sample gets ([0]: any other number).
  unsigned long long next_[CHANNELS + 1] = {};
  // The wide row being collected.
  bool rowOpen_ = false;
  double rowTime_ = 0;
  unsigned long long rowIndex_ = 0;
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

// "1 3 6": the channels (1..8) among `samples`, or "none seen".
template <class Samples>
std::string channelList(const Samples &samples) {
  bool seen[Recording::CHANNELS + 1] = {};
  for (const auto &s : samples)
    if (s.channel >= 1 && s.channel <= Recording::CHANNELS) seen[s.channel] = true;
  std::string out;
  for (int ch = 1; ch <= Recording::CHANNELS; ++ch)
    if (seen[ch]) out += (out.empty() ? "" : " ") + std::to_string(ch);
  return out.empty() ? "none seen" : out;
}

}  // namespace zrktools
