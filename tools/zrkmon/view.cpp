#include "view.h"

#include <algorithm>
#include <cstdio>

#include "text.h"

namespace zrkmon {

namespace {

std::string valueCell(const ChannelStats &c, float v) { return c.count ? number(v) : std::string("-"); }

// rates[1..8] per channel, rates[0] for the total.
void tableRows(const Snapshot &s, const double *rates, std::vector<std::string> &lines) {
  lines.push_back(format("%7s %11s %10s %13s %13s %13s", "channel", "samples", "rate/s", "last", "min", "max"));
  for (int ch = 1; ch <= CHANNELS; ++ch) {
    const ChannelStats &c = s.channel[ch];
    lines.push_back(format("%7d %11llu %10.1f %13s %13s %13s", ch, static_cast<unsigned long long>(c.count), rates[ch],
                           valueCell(c, c.last).c_str(), valueCell(c, c.min).c_str(), valueCell(c, c.max).c_str()));
  }
  if (s.channel[0].count)
    lines.push_back(format("%7s %11llu", "other", static_cast<unsigned long long>(s.channel[0].count)));
  lines.push_back(format("%7s %11llu %10.1f", "total", static_cast<unsigned long long>(s.total), rates[0]));
}

}  // namespace

void writeFrame(Console &c, std::string prefix, const std::vector<std::string> &lines) {
  for (std::string l : lines) {
    l.resize(static_cast<size_t>(c.width - 1), ' ');
    prefix += l + "\n";
  }
  std::fputs(prefix.c_str(), consoleStream());
  std::fflush(consoleStream());
  c.drawnLines = lines.size();
}

void drawLive(Console &console, const char *mode, const RunLog &log, intptr_t devices, const Snapshot &now,
              const Snapshot &previous, size_t &eventsShown) {
  const double dt = now.t - previous.t;
  double rates[CHANNELS + 1] = {};
  for (int ch = 1; ch <= CHANNELS; ++ch)
    rates[ch] = dt > 0 ? static_cast<double>(now.channel[ch].count - previous.channel[ch].count) / dt : 0;
  rates[0] = dt > 0 ? static_cast<double>(now.total - previous.total) / dt : 0;
  const std::vector<Event> events = log.events(eventsShown);
  eventsShown += events.size();
  if (!console.live) {
    // Not a console: one self-contained line per update, and per event.
    for (const Event &e : events) say("event at %.2f s: %s\n", e.t, e.text.c_str());
    std::string line = format("%7.1f s  devices %lld  samples %llu  %.0f/s ", now.t, static_cast<long long>(devices),
                              static_cast<unsigned long long>(now.total), rates[0]);
    for (int ch = 1; ch <= CHANNELS; ++ch)
      if (now.channel[ch].count) line += format(" %d:%llu", ch, static_cast<unsigned long long>(now.channel[ch].count));
    say("%s\n", line.c_str());
    std::fflush(consoleStream());
    return;
  }
  if (!events.empty())
    console.lastEvent = format("last event at %.2f s: %s", events.back().t, events.back().text.c_str());
  std::vector<std::string> lines;
  lines.push_back(format("zrkmon  %s delivery  elapsed %.1f s  devices %lld  (Ctrl+C stops)", mode, now.t,
                         static_cast<long long>(devices)));
  lines.push_back("calibration: " + calibrationPartText(log.currentCalibration()));
  tableRows(now, rates, lines);
  lines.push_back(console.lastEvent);
  redraw(console, lines);
}

void printSummary(const char *mode, const std::vector<CalibrationPart> &parts, const Snapshot &s, double elapsed,
                  intptr_t devices) {
  double rates[CHANNELS + 1] = {};
  for (int ch = 0; ch <= CHANNELS; ++ch)
    rates[ch] = elapsed > 0 ? static_cast<double>(ch ? s.channel[ch].count : s.total) / elapsed : 0;
  std::vector<std::string> lines;
  lines.push_back(format("summary: %.2f s, %s delivery, devices %lld", elapsed, mode, static_cast<long long>(devices)));
  if (parts.size() == 1) lines.push_back("calibration: " + calibrationPartText(parts[0]));
  // After a reopen: which calibration applied to which part of the run.
  for (size_t i = 0; parts.size() > 1 && i < parts.size(); ++i) {
    const double to = i + 1 < parts.size() ? parts[i + 1].from : elapsed;
    lines.push_back(format("calibration %.2f-%.2f s: %s", parts[i].from, to, calibrationPartText(parts[i]).c_str()));
  }
  tableRows(s, rates, lines);
  for (const std::string &l : lines) say("%s\n", l.c_str());
  std::fflush(consoleStream());
}

}  // namespace zrkmon
