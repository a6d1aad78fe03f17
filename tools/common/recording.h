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
// Block format (the driver's block reads, several devices): either layout
// gains the columns device,count,device_time_s,event after its own, so
// that a script reading the first columns by position still reads them.
// `device` is the sample's device (1..4), `count` its frame's number in
// its device's stream, `device_time_s` when the device sent it (seconds
// since the recording's origin, on the driver's clock), `event` empty. An
// event of the driver's stream is a row of its own: channel 0 (long
// format), its kind's number in `value`, its argument in `count`, device 0
// for a host marker, and its kind's name in `event`; its index counts the
// events from 0. The index counts each device's channels apart, and a
// wide row holds one device's pass (rows are written as they complete, so
// the devices' rows interleave; an event writes every open row first).
//
// The separator is ',' by default; with ';' numbers are written with a
// decimal comma, as spreadsheets in such locales read them.
//
// Not thread-safe: one thread writes a recording.
#pragma once

#include <cmath>
#include <cstdio>
#include <string>
#include <utility>
#include <vector>

namespace zrktools {

struct RecordingFormat {
  bool wide = false;
  char separator = ',';
  bool blocks = false;  // the block format's columns (above)
};

// What a block read tells of an entry beyond its channel and value.
struct BlockFields {
  int device = 1;
  long long count = -1;     // -1: not known (left empty)
  double deviceTime = NAN;  // NaN: not known (left empty)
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
  bool blocks = false;                   // the block format's columns
  std::string streams;                   // blocks: "1 2", the devices that stream
};

// tool, driver, ftd2xx.dll, start, delivery, devices, device N,
// calibration, and what the columns time_s, index and value hold (with
// blocks: streams after the devices, and what channel and the block
// columns hold after value); the recorder adds "channels" once the stream
// has shown them (channelList).
Metadata runMetadata(const RunFacts &facts);

class Recording {
 public:
  static constexpr int CHANNELS = 8;
  static constexpr int DEVICES = 4;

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
  // The block format's columns or not; until the header is written.
  void useBlocks(bool on) {
    if (!headerWritten_) format_.blocks = on;
  }

  // The '#' lines and the column line; once, before any row.
  void writeHeader(const Metadata &metadata);
  bool headerWritten() const { return headerWritten_; }

  // t: seconds from the run's origin, in increasing order.
  void addSample(double t, int channel, float value) { addSample(t, channel, value, BlockFields{}); }
  // A sample of a block read (the block columns in the block format).
  void addSample(double t, int channel, float value, const BlockFields &block);
  // An event of the driver's stream, as a row: its kind's number and
  // name, its device and time; its argument as block.count.
  void addStreamEvent(double t, int kind, const std::string &name, const BlockFields &block);
  // An event of the host's (a '#' line).
  void addEvent(double t, const std::string &text);

  // Hands everything written so far to the system (a crash of the process
  // then loses nothing of it). A wide row still collecting values is held
  // back unless its first value is more than a second older than `now`.
  bool flush(double now);
  // Writes any open row, flushes and closes; true when every write worked.
  bool close();

  unsigned long long rows() const { return rowCount_; }

 private:
  std::string number(const char *fmt, double v) const;
  std::string blockColumns(const BlockFields &block, const std::string &event) const;
  // A wide row: one device's pass over its channels, being collected.
  struct WideRow {
    bool open = false;
    double time = 0;
    unsigned long long index = 0;
    BlockFields block;
    bool has[CHANNELS + 1] = {};
    float value[CHANNELS + 1] = {};
  };
  void writeRow(WideRow &row);
  // Every open row, the oldest first.
  void writeRows();
  static int slot(int channel) { return channel >= 1 && channel <= CHANNELS ? channel : 0; }
  static int deviceSlot(int device) { return device >= 1 && device <= DEVICES ? device : 0; }

  void start(FILE *file, bool owned, const RecordingFormat &format);

  FILE *file_ = nullptr;
  bool owned_ = false;  // close() closes file_
  std::vector<char> buffer_;
  RecordingFormat format_;
  bool headerWritten_ = false;
  bool failed_ = false;
  unsigned long long rowCount_ = 0;
  // Per device and channel the index its next sample gets ([0]: any other
  // number), and the next event's.
  unsigned long long next_[DEVICES + 1][CHANNELS + 1] = {};
  unsigned long long nextEvent_ = 0;
  // The wide rows being collected, per device ([0]: any other number):
  // the devices' passes interleave in the stream.
  WideRow rows_[DEVICES + 1];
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
