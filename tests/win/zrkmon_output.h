// What zrkmon writes, read back by its tests on both systems: its console
// lines and the CSV file (the "# key: value" lines above the columns, the
// rows, and the "# event at T s: text" lines among them).
#pragma once

#include <algorithm>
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

}  // namespace zrkmon_output
