// What zrkmon writes, read back by its tests on both systems: its console
// lines and the CSV file (the "# key: value" lines above the columns, the
// rows, and the "# event at T s: text" lines among them).
#pragma once

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <sstream>
#include <string>
#include <vector>

namespace zrkmon_output {

// The lines of a text, without the CR that Windows' C runtime ends them with.
inline std::vector<std::string> lines(const std::string &text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) {
    if (!l.empty() && l.back() == '\r') l.pop_back();
    out.push_back(l);
  }
  return out;
}

inline bool hasLine(const std::string &text, const std::string &line) {
  const std::vector<std::string> all = lines(text);
  return std::find(all.begin(), all.end(), line) != all.end();
}

inline bool contains(const std::string &text, const std::string &part) {
  return text.find(part) != std::string::npos;
}

// When zrkmon had finished its start-up commands, in seconds from just
// before OPENPORT (the scenario's clock starts at the first D2XX call,
// within it); -1 when it did not say.
inline double readyAt(const std::string &out) {
  const std::string tag = "zrkmon: commands done, stream restarted at ";
  const size_t at = out.find(tag);
  return at == std::string::npos ? -1 : std::atof(out.c_str() + at + tag.size());
}

struct CsvEvent {
  double t;
  std::string text;
};

struct Csv {
  std::map<std::string, std::string> meta;  // "# key: value" above the columns
  std::vector<std::string> keys;            // their keys, in order
  std::string columns;
  std::vector<std::string> rows;
  std::vector<CsvEvent> events;  // "# event at T s: text" among the rows
};

inline Csv parseCsv(const std::string &text) {
  Csv c;
  for (const std::string &l : lines(text)) {
    double t = 0;
    int used = 0;
    if (std::sscanf(l.c_str(), "# event at %lf s: %n", &t, &used) == 1 && used > 0) {
      c.events.push_back({t, l.substr(static_cast<size_t>(used))});
    } else if (l.rfind("# ", 0) == 0 && c.columns.empty()) {
      const size_t colon = l.find(": ");
      if (colon == std::string::npos) continue;
      c.meta[l.substr(2, colon - 2)] = l.substr(colon + 2);
      c.keys.push_back(l.substr(2, colon - 2));
    } else if (c.columns.empty()) {
      c.columns = l;
    } else if (!l.empty() && l[0] != '#') {
      c.rows.push_back(l);
    }
  }
  return c;
}

inline std::vector<std::string> fields(const std::string &row, char separator) {
  std::vector<std::string> out(1);
  for (char ch : row) {
    if (ch == separator)
      out.emplace_back();
    else
      out.back() += ch;
  }
  return out;
}

// The events of a CSV whose text starts with `start`.
inline size_t countEvents(const Csv &c, const std::string &start) {
  return static_cast<size_t>(std::count_if(c.events.begin(), c.events.end(),
                                           [&](const CsvEvent &e) { return e.text.rfind(start, 0) == 0; }));
}

// With --csv -, standard output holds the recording and nothing else:
// '#' lines, the column line (`columns`) and rows. The first line that is
// none of these, or empty when there is none.
inline std::string strayCsvLine(const std::string &out, const std::string &columns) {
  for (const std::string &l : lines(out))
    if (l.empty() || !(l[0] == '#' || l == columns || (l[0] >= '0' && l[0] <= '9'))) return "'" + l + "'";
  return {};
}

// A --wide recording (',' between fields) of a stream over all eight
// channels ends on a whole row: its last row has a value for every
// channel, and its rows hold every sample counted (`total`). A long one
// passes as it is.
inline bool wholeLastRow(const Csv &c, unsigned long long total, std::string &why) {
  if (c.columns.rfind("time_s,index,", 0) != 0) return true;
  unsigned long long values = 0;
  for (const std::string &row : c.rows)
    for (size_t i = 2; i < fields(row, ',').size(); ++i) values += !fields(row, ',')[i].empty();
  const std::vector<std::string> last = c.rows.empty() ? std::vector<std::string>() : fields(c.rows.back(), ',');
  const bool whole = last.size() == 10 && std::none_of(last.begin() + 2, last.end(), [](const std::string &f) {
    return f.empty();
  });
  if (!whole) why = "the last row is not whole: " + (c.rows.empty() ? std::string("none") : c.rows.back());
  if (values != total) why += " values in rows " + std::to_string(values) + ", counted " + std::to_string(total);
  return whole && values == total;
}

// What a run with --csv - wrote, for a stream of device "ZRK piped" over
// all eight channels: the recording alone on standard output, ending on a
// whole row if it is wide, and zrkmon's line on where the rows went on
// standard error; `total` is the summary's count. What is wrong, or empty.
inline std::string pipedRecordingFaults(const std::string &out, const std::string &err, const std::string &columns,
                                        unsigned long long total) {
  Csv c = parseCsv(out);
  std::string faults;
  if (c.meta["device 1"] != "ZRK piped, serial ZS000001") faults += "device 1: " + c.meta["device 1"] + "; ";
  if (c.columns != columns) faults += "columns: " + c.columns + "; ";
  if (c.rows.size() < 100) faults += std::to_string(c.rows.size()) + " rows; ";
  const std::string stray = strayCsvLine(out, columns);
  if (!stray.empty()) faults += "not the recording's: " + stray + "; ";
  if (!hasLine(err, "csv: standard output (" + std::to_string(c.rows.size()) + " rows)"))
    faults += "no line on standard output's " + std::to_string(c.rows.size()) + " rows; ";
  std::string why;
  if (!wholeLastRow(c, total, why)) faults += why;
  return faults;
}

// ---- the queue mode's block reads (READBLOCK) ----

// The columns of a long recording of block reads: the four of old, then
// what a block read adds.
inline const char *const BLOCK_COLUMNS = "time_s,channel,index,value,device,count,device_time_s,event";

// A row of such a recording: a sample, or (channel 0) an event.
struct BlockRow {
  double t = 0;
  int channel = -1;
  unsigned long long index = 0;
  double value = 0;
  int device = -1;
  long long count = -1;  // -1: empty
  double deviceTime = NAN;
  std::string event;
};

inline bool parseBlockRow(const std::string &row, BlockRow &r) {
  const std::vector<std::string> f = fields(row, ',');
  if (f.size() != 8 || f[0].empty() || f[1].empty() || f[2].empty() || f[4].empty()) return false;
  r.t = std::atof(f[0].c_str());
  r.channel = std::atoi(f[1].c_str());
  r.index = std::strtoull(f[2].c_str(), nullptr, 10);
  r.value = std::atof(f[3].c_str());
  r.device = std::atoi(f[4].c_str());
  r.count = f[5].empty() ? -1 : std::atoll(f[5].c_str());
  r.deviceTime = f[6].empty() ? NAN : std::atof(f[6].c_str());
  r.event = f[7];
  return (r.channel == 0) == !r.event.empty();
}

// The rows that hold samples (channel 1..8): a recording's event rows
// (channel 0, in the block format) aside.
inline std::vector<std::string> sampleRows(const Csv &c) {
  std::vector<std::string> out;
  for (const std::string &row : c.rows) {
    const std::vector<std::string> f = fields(row, ',');
    if (f.size() < 2 || f[1] != "0") out.push_back(row);
  }
  return out;
}

// The event rows of a kind ("removed") of a device in a recording of block
// reads.
inline size_t countStreamEvents(const Csv &c, const std::string &kind, int device) {
  size_t n = 0;
  for (const std::string &row : c.rows) {
    BlockRow r;
    n += parseBlockRow(row, r) && r.event == kind && r.device == device;
  }
  return n;
}

// Usage mistakes of --devices: stopped before the driver loads, with
// status 1 and this message.
struct UsageCase {
  std::vector<std::string> args;
  const char *message;
};
inline const UsageCase DEVICES_USAGE_MISTAKES[] = {
    {{"--queue", "--devices", "5"}, "--devices needs the digits of devices 1 to 4, each once"},
    {{"--queue", "--devices", "11"}, "--devices needs the digits of devices 1 to 4, each once"},
    {{"--queue", "--devices="}, "--devices needs the digits of devices 1 to 4, each once"},
    {{"--devices", "12"}, "--devices needs --queue"},
    {{"--cross-thread", "--devices", "2"}, "--devices needs --queue"},
};

// Four devices, each on a clock of its own, gain 1 and offset 0, each
// streaming a bounded sequence over channels 1-4 from `at` seconds on
// (after zrkmon's start-up commands, whose purge would cut it).
constexpr int DEVICES_FRAMES = 800, DEVICES_RATE = 1000;
inline std::string devicesScenario(double at) {
  std::string s =
      "device \"ZRK one\"\ndevice \"ZRK two\"\ndevice \"ZRK three\"\ndevice \"ZRK four\"\n"
      "clock 2 ppm=100 offset=0.3\nclock 3 ppm=-40 offset=0.55\nclock 4 offset=0.9\n";
  for (int dev = 1; dev <= 4; ++dev) {
    s += "setting " + std::to_string(dev) + " GAIN 1\nsetting " + std::to_string(dev) + " OFFS 0\n";
    char line[128];
    std::snprintf(line, sizeof line, "at %g stream %d rate=%d channels=1-4 wave=sequence frames=%d\n", at, dev,
                  DEVICES_RATE, DEVICES_FRAMES);
    s += line;
  }
  return s;
}

// --devices and the devices that stream then, with their serials (the
// simulator numbers its devices ZS000001, ...).
struct DevicesCase {
  const char *digits;
  std::vector<int> streams;
};
inline const DevicesCase DEVICES_CASES[] = {{"1234", {1, 2, 3, 4}}, {"24", {2, 4}}};

inline std::string serialOf(int device) { return "ZS00000" + std::to_string(device); }

// What a run of devicesScenario with --devices must show, or empty: at
// the start each device's line; the header's streams; every frame of each
// streaming device once, in order, its count one up from the last (no
// gap), its index its number in its channel and its value (a sequence) the
// same; times in order from the stream's start (`at`) on, sent shortly
// before they arrived, spanning the stream's length; nothing
// of the others; and the summary's line per device. Up to eight frames
// of a device may stay behind at the end of the stream (a read waits for
// more than 50 bytes).
inline std::string devicesRunFaults(const std::string &out, const Csv &c, const DevicesCase &dc, double at) {
  std::string faults;
  for (int dev = 1; dev <= 4; ++dev) {
    const bool streams = std::find(dc.streams.begin(), dc.streams.end(), dev) != dc.streams.end();
    const std::string names[] = {"", "one", "two", "three", "four"};
    const std::string line = "zrkmon: device " + std::to_string(dev) + ": ZRK " + names[dev] + ", serial " +
                             serialOf(dev) + (streams ? ", streams" : ", open, not streaming");
    if (!hasLine(out, line)) faults += "no line '" + line + "'; ";
  }
  std::string streams;
  for (int dev : dc.streams) streams += (streams.empty() ? "" : " ") + std::to_string(dev);
  const auto said = c.meta.find("streams");
  if (said == c.meta.end() || said->second != streams)
    faults += "streams: " + (said == c.meta.end() ? std::string("none said") : said->second) + "; ";
  if (c.columns != BLOCK_COLUMNS) return faults + "columns: " + c.columns;
  struct Seen {
    long long frames = 0, lastCount = -1;
    unsigned long long index[9] = {};
    double firstTime = NAN, lastTime = NAN;
    long long firstCount = -1;
  } seen[5];
  for (const std::string &row : c.rows) {
    BlockRow r;
    if (!parseBlockRow(row, r)) return faults + "not a row of block reads: " + row;
    if (r.channel == 0) return faults + "an event in a steady stream: " + row;
    if (std::find(dc.streams.begin(), dc.streams.end(), r.device) == dc.streams.end() || r.channel > 4)
      return faults + "a sample of a device or channel that does not stream: " + row;
    Seen &d = seen[r.device];
    if (d.lastCount >= 0 && r.count != d.lastCount + 1) return faults + "the count does not follow on: " + row;
    if (r.index != d.index[r.channel] || r.value != static_cast<double>(r.index))
      return faults + "not the next of its channel's sequence: " + row;
    if (!(r.deviceTime <= r.t + 0.02 && r.deviceTime > r.t - 1.0))
      return faults + "device_time_s is not shortly before the arrival: " + row;
    if (!std::isnan(d.lastTime) && !(r.deviceTime >= d.lastTime)) return faults + "device_time_s goes back: " + row;
    if (d.firstCount < 0 && !(r.deviceTime > at - 0.05))
      return faults + "the first frame's device_time_s lies before the stream's start: " + row;
    if (d.firstCount < 0) d.firstCount = r.count, d.firstTime = r.deviceTime;
    d.lastCount = r.count;
    d.lastTime = r.deviceTime;
    ++d.index[r.channel];
    ++d.frames;
  }
  for (int dev : dc.streams) {
    const Seen &d = seen[dev];
    const std::string name = "device " + std::to_string(dev);
    if (d.frames < DEVICES_FRAMES - 8 || d.frames > DEVICES_FRAMES)
      faults += name + ": " + std::to_string(d.frames) + " frames; ";
    // The stream's frames span its length on the device's clock (in
    // seconds, the clocks 100 ppm apart at most), give or take a read.
    const double span = d.lastTime - d.firstTime, due = static_cast<double>(d.lastCount - d.firstCount) / DEVICES_RATE;
    if (!(std::fabs(span - due) < 0.05)) faults += name + ": frames over " + std::to_string(span) + " s; ";
    const std::string summary =
        name + " " + serialOf(dev) + ": frames " + std::to_string(d.frames) + ", gaps 0 (0 frames), events 0";
    if (!hasLine(out, summary)) faults += "no summary line '" + summary + "'; ";
  }
  return faults;
}

// The count on the summary's "total" line (its tables differ with several
// devices), or 0.
inline unsigned long long summaryTotal(const std::string &out) {
  for (const std::string &l : lines(out))
    if (l.rfind("  total ", 0) == 0) return std::strtoull(l.c_str() + 8, nullptr, 10);
  return 0;
}

// A --wide recording of block reads (',' between fields) of devices that
// stream channels 1-4 until the end: a row holds one device's pass, and
// each device's last row is whole (the capture ends at each device's pass
// end); its rows hold every sample counted (`total`). What is wrong, or
// empty.
inline std::string wideBlockFaults(const Csv &c, const std::vector<int> &devices, unsigned long long total) {
  if (c.columns != "time_s,index,ch1,ch2,ch3,ch4,ch5,ch6,ch7,ch8,device,count,device_time_s,event")
    return "columns: " + c.columns;
  std::map<int, std::vector<std::string>> last;
  unsigned long long values = 0;
  for (const std::string &row : c.rows) {
    const std::vector<std::string> f = fields(row, ',');
    if (f.size() != 14) return "not a wide row of block reads: " + row;
    if (!f[13].empty()) continue;  // an event
    for (size_t i = 2; i < 10; ++i) values += !f[i].empty();
    last[std::atoi(f[10].c_str())] = f;
  }
  std::string faults;
  for (int dev : devices) {
    const auto row = last.find(dev);
    if (row == last.end()) {
      faults += "no row of device " + std::to_string(dev) + "; ";
      continue;
    }
    for (size_t i = 2; i < 6; ++i)
      if (row->second[i].empty()) faults += "device " + std::to_string(dev) + "'s last row is not whole; ";
  }
  if (values != total) faults += "values in rows " + std::to_string(values) + ", counted " + std::to_string(total);
  return faults;
}

// The markers of a recording of block reads: codes 1..expected in order,
// each an event row of device 0 (value 1, the marker's kind; count its
// code) that lies, by its time, between the samples of device 1 around it
// in the file. What is wrong, or empty.
inline std::string markerFaults(const Csv &c, int expected) {
  std::vector<BlockRow> rows;
  for (const std::string &row : c.rows) {
    BlockRow r;
    if (!parseBlockRow(row, r)) return "not a row of block reads: " + row;
    rows.push_back(r);
  }
  std::string faults;
  int code = 0;
  for (size_t i = 0; i < rows.size(); ++i) {
    const BlockRow &m = rows[i];
    if (m.event != "marker") continue;
    ++code;
    const std::string at = "marker " + std::to_string(code) + ": ";
    if (m.channel != 0 || m.device != 0 || m.value != 1 || m.count != code)
      faults += at + "not marker " + std::to_string(code) + "'s row; ";
    double before = -INFINITY, after = INFINITY;
    for (size_t k = i; k-- > 0;)
      if (rows[k].channel && rows[k].device == 1) {
        before = rows[k].deviceTime;
        break;
      }
    for (size_t k = i + 1; k < rows.size(); ++k)
      if (rows[k].channel && rows[k].device == 1) {
        after = rows[k].deviceTime;
        break;
      }
    if (!(m.deviceTime >= before && m.deviceTime <= after))
      faults += at + "its time " + std::to_string(m.deviceTime) + " lies outside the samples around it (" +
                std::to_string(before) + ", " + std::to_string(after) + "); ";
  }
  if (code != expected) faults += std::to_string(code) + " markers, not " + std::to_string(expected);
  return faults;
}

// The summary of a run of block reads against its long recording: per
// device its frames, the gaps in its counts (a count that goes back, after
// its "reopened" event, starts afresh) and the frames they miss, and its
// events; the markers in the stream. What is wrong, or empty.
inline std::string deviceSummaryFaults(const std::string &out, const Csv &c) {
  struct Tally {
    long long frames = 0, gaps = 0, missing = 0, events = 0, lastCount = -1;
  } tally[5];
  for (const std::string &row : c.rows) {
    BlockRow r;
    if (!parseBlockRow(row, r) || r.device < 0 || r.device > 4) return "not a row of block reads: " + row;
    Tally &d = tally[r.device];
    if (r.channel == 0) {
      ++d.events;
      if (r.event == "reopened") d.lastCount = -1;
      continue;
    }
    ++d.frames;
    if (d.lastCount >= 0 && r.count > d.lastCount + 1) ++d.gaps, d.missing += r.count - d.lastCount - 1;
    d.lastCount = r.count;
  }
  std::string faults;
  for (int dev = 1; dev <= 4; ++dev) {
    const Tally &d = tally[dev];
    if (!d.frames && !d.events) continue;
    const std::string expected = ": frames " + std::to_string(d.frames) + ", gaps " + std::to_string(d.gaps) + " (" +
                                 std::to_string(d.missing) + " frames), events " + std::to_string(d.events);
    const std::string head = "device " + std::to_string(dev) + " ";
    bool found = false;
    for (const std::string &l : lines(out))
      found = found || (l.rfind(head, 0) == 0 && l.size() > expected.size() &&
                        l.compare(l.size() - expected.size(), expected.size(), expected) == 0);
    if (!found) faults += "no summary line 'device " + std::to_string(dev) + " ..." + expected + "'; ";
  }
  const std::string markers = "markers: " + std::to_string(tally[0].events) + " inserted, " +
                              std::to_string(tally[0].events) + " in the stream";
  if (!hasLine(out, markers)) faults += "no line '" + markers + "'";
  return faults;
}

}  // namespace zrkmon_output
