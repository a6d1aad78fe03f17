/*
 * Writes samples and events as a separated text table below "#" metadata lines, either one row per
 * sample or, in the wide format, one row per device with a column for each channel. Both forms of
 * open end in start, which resets the counters; the caller then writes the header before adding
 * data. Wide samples gather in rows_ until a channel repeats, an event arrives, flush finds the
 * row too old or close ends the recording. Write errors collect in failed_, which flush and close
 * report and the next start clears.
 */
#include "recording.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <iterator>

#include "host.h"

namespace zrktools {

// A recording still running is closed first, so its pending rows reach its own file. When the new
// file cannot be opened, no recording is left open and the add calls do nothing.
bool Recording::open(const std::wstring &path, const RecordingFormat &format, std::string &error) {
  close();
  FILE *file = openFile(path, "wb");
  if (!file) {
    error = std::strerror(errno);
    return false;
  }
  start(file, true, format);
  return true;
}

void Recording::open(FILE *stream, const RecordingFormat &format) {
  close();
  start(stream, false, format);
}

void Recording::start(FILE *file, bool owned, const RecordingFormat &format) {
  file_ = file;
  owned_ = owned;
  format_ = format;
  headerWritten_ = failed_ = false;
  for (WideRow &row : rows_) row = WideRow{};
  rowCount_ = 0;
  for (auto &device : next_) std::fill(std::begin(device), std::end(device), 0ULL);
  nextEvent_ = 0;
  // Rows collect in this buffer between flushes; a full buffer is written
  // out early, which is harmless. A stream that outlives the recording
  // gets a buffer of the C library's own.
  buffer_.resize(owned ? 1 << 16 : 0);
  // setvbuf has to come before any other operation on a newly opened file. The stream uses buffer_
  // until fclose, so buffer_ must not be resized while an owned file is open; both open calls
  // close the old one first.
  std::setvbuf(file_, owned ? buffer_.data() : nullptr, _IOFBF, 1 << 16);
}

Metadata runMetadata(const RunFacts &f) {
  Metadata m = {
      {f.tool, f.version},
      {"driver", f.driver},
      {"ftd2xx.dll", f.d2xx},
      {"start", f.start},
      {"delivery", f.delivery},
      {"devices", std::to_string(f.devices)},
  };
  // Stops at the shorter of the two: a text beyond the device count is left out, and a device
  // without a text gets no line.
  for (size_t i = 0; i < f.deviceTexts.size() && static_cast<long long>(i) < f.devices; ++i)
    m.emplace_back("device " + std::to_string(i + 1), f.deviceTexts[i]);
  if (f.blocks) m.emplace_back("streams", f.streams);
  m.emplace_back("calibration", f.calibration);
  m.emplace_back("time_s", "seconds from the call of OPENPORT to the sample's arrival at " + f.tool);
  if (!f.blocks) {
    m.emplace_back("index", "the sample's number within its channel since the recording began, from 0");
    m.emplace_back("value", "the calibrated sample as the driver delivers it (raw * gain - offset)");
    return m;
  }
  m.emplace_back("channel", "1 to 8; 0 for an event of the driver's stream (its row names it under event)");
  m.emplace_back("index",
                 "the sample's number within its device's channel since the recording began, from 0; of an "
                 "event: the event's number, from 0");
  m.emplace_back("value",
                 "the calibrated sample as the driver delivers it (raw * gain - offset); of an event: its kind "
                 "(1 marker, 2 gap, 3 removed, 4 reopened, 5 purge)");
  m.emplace_back("device", "the sample's device, 1 to 4; of an event: its device, 0 for a marker");
  m.emplace_back("count",
                 "the frame's number in its device's stream since the device's start-up (a jump: frames lost); "
                 "of an event: its argument (a marker's code, the frames a gap or purge lost)");
  m.emplace_back("device_time_s",
                 "seconds from the call of OPENPORT to the moment the device sent the frame (of an event: when it "
                 "happened), on the driver's clock (DRIVERCLOCK), as the driver estimates it");
  m.emplace_back("event", "empty for a sample; of an event: its kind (marker, gap, removed, reopened, purge)");
  return m;
}

void Recording::writeHeader(const Metadata &metadata) {
  // headerWritten_ makes a second call harmless, so the header appears at most once per recording.
  if (!file_ || headerWritten_) return;
  for (const auto &kv : metadata) std::fprintf(file_, "# %s: %s\n", kv.first.c_str(), kv.second.c_str());
  const char s = format_.separator;
  if (format_.wide) {
    std::fprintf(file_, "time_s%cindex", s);
    for (int ch = 1; ch <= CHANNELS; ++ch) std::fprintf(file_, "%cch%d", s, ch);
  } else {
    std::fprintf(file_, "time_s%cchannel%cindex%cvalue", s, s, s);
  }
  if (format_.blocks) std::fprintf(file_, "%cdevice%ccount%cdevice_time_s%cevent", s, s, s, s);
  std::fputc('\n', file_);
  headerWritten_ = true;
}

// printf's numbers are locale-independent here (the C locale); a ';'
// separator asks for the decimal comma.
std::string Recording::number(const char *fmt, double v) const {
  char text[64];
  std::snprintf(text, sizeof text, fmt, v);
  if (format_.separator == ';')
    for (char *c = text; *c; ++c)
      if (*c == '.') *c = ',';
  return text;
}

// ",device,count,device_time_s,event" in the block format, else nothing.
std::string Recording::blockColumns(const BlockFields &block, const std::string &event) const {
  if (!format_.blocks) return {};
  const char s = format_.separator;
  std::string out = s + std::to_string(block.device) + s;
  if (block.count >= 0) out += std::to_string(block.count);
  out += s;
  if (std::isfinite(block.deviceTime)) out += number("%.6f", block.deviceTime);
  return out + s + event;
}

// Channels without a sample become empty fields. Clearing has and open leaves the slot ready for
// the device's next row.
void Recording::writeRow(WideRow &row) {
  if (!row.open) return;
  std::string line = number("%.6f", row.time) + format_.separator + std::to_string(row.index);
  for (int ch = 1; ch <= CHANNELS; ++ch) {
    line += format_.separator;
    if (row.has[ch]) line += number("%.9g", row.value[ch]);
    row.has[ch] = false;
  }
  line += blockColumns(row.block, {}) + '\n';
  std::fputs(line.c_str(), file_);
  row.open = false;
  ++rowCount_;
}

// Writes out the pending rows of all devices, earliest first. Each pass closes one row, so the
// loop ends when none is open.
void Recording::writeRows() {
  for (;;) {
    WideRow *oldest = nullptr;
    for (WideRow &row : rows_)
      if (row.open && (!oldest || row.time < oldest->time)) oldest = &row;
    if (!oldest) return;
    writeRow(*oldest);
  }
}

void Recording::addSample(double t, int channel, float value, const BlockFields &block) {
  if (!file_) return;
  // Counted before the format is looked at, so a sample that the wide format drops below still
  // uses up a number.
  const unsigned long long index = next_[deviceSlot(block.device)][slot(channel)]++;
  if (!format_.wide) {
    const char s = format_.separator;
    const std::string line = number("%.6f", t) + s + std::to_string(channel) + s + std::to_string(index) + s +
                             number("%.9g", value) + blockColumns(block, {}) + "\n";
    std::fputs(line.c_str(), file_);
    ++rowCount_;
    return;
  }
  // The driver delivers channels 1..8 only; anything else has no column.
  if (channel < 1 || channel > CHANNELS) return;
  WideRow &row = rows_[deviceSlot(block.device)];
  // A channel that comes round again starts a new row: after channels 1, 2, 1 the first row goes
  // out with columns 1 and 2 filled, and the second value of channel 1 opens the next. A row takes
  // its time, index and block fields from the sample that opened it.
  if (row.open && row.has[channel]) writeRow(row);
  if (!row.open) {
    row.open = true;
    row.time = t;
    row.index = index;
    row.block = block;
  }
  row.has[channel] = true;
  row.value[channel] = value;
}

void Recording::addStreamEvent(double t, int kind, const std::string &name, const BlockFields &block) {
  if (!file_ || !format_.blocks) return;
  // Samples that arrived before the event must stand above it in the file, so pending rows go out
  // first, even incomplete ones.
  writeRows();
  const char s = format_.separator;
  const std::string index = std::to_string(nextEvent_++);
  std::string line = number("%.6f", t) + s;
  // In the wide format one separator per channel leaves all channel columns empty, and the kind
  // shows only as the name in the event column. The long format puts 0 under channel and the kind
  // under value.
  if (format_.wide)
    line += index + std::string(CHANNELS, s);
  else
    line += "0" + (s + index) + s + std::to_string(kind);
  line += blockColumns(block, name) + "\n";
  std::fputs(line.c_str(), file_);
  ++rowCount_;
}

// Goes out as a "#" line in every format, so it adds nothing to rowCount_ or the event numbers.
void Recording::addEvent(double t, const std::string &text) {
  if (!file_) return;
  writeRows();
  std::fprintf(file_, "# event at %s s: %s\n", number("%.3f", t).c_str(), text.c_str());
}

// now must be on the same time scale as the t given to addSample. A row opened at 5.0 s stays at
// 6.0 s and is written at 6.1 s, so a channel that falls silent cannot hold back the others'
// values.
bool Recording::flush(double now) {
  if (!file_) return false;
  for (WideRow &row : rows_)
    if (row.open && now - row.time > 1.0) writeRow(row);
  if (std::fflush(file_) != 0 || std::ferror(file_)) failed_ = true;
  return !failed_;
}

// The order matters: pending rows, then the flush, then fclose, which can itself report a late
// write error. A borrowed stream is flushed but left open. Calling again without a file repeats
// the last result.
bool Recording::close() {
  if (!file_) return !failed_;
  writeRows();
  if (std::fflush(file_) != 0 || std::ferror(file_)) failed_ = true;
  if (owned_ && std::fclose(file_) != 0) failed_ = true;
  file_ = nullptr;
  return !failed_;
}

}  // namespace zrktools
