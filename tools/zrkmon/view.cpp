#include "view.h"

#include <algorithm>
#include <cstdio>

#include "text.h"

namespace zrkmon {

namespace {

// A channel without samples shows "-", since its last, min and max mean nothing yet.
std::string valueCell(const ChannelStats &c, float v) { return c.count ? number(v) : std::string("-"); }

std::string tableHeading() {
  return format("%7s %11s %10s %13s %13s %13s", "channel", "samples", "rate/s", "last", "min", "max");
}

std::string channelRow(int ch, const ChannelStats &c, double rate) {
  return format("%7d %11llu %10.1f %13s %13s %13s", ch, static_cast<unsigned long long>(c.count), rate,
                valueCell(c, c.last).c_str(), valueCell(c, c.min).c_str(), valueCell(c, c.max).c_str());
}

// rates[1..8] per channel, rates[0] for the total.
void tableRows(const ChannelStats *channel, uint64_t total, const double *rates, std::vector<std::string> &lines) {
  lines.push_back(tableHeading());
  for (int ch = 1; ch <= CHANNELS; ++ch) lines.push_back(channelRow(ch, channel[ch], rates[ch]));
  if (channel[0].count)
    lines.push_back(format("%7s %11llu", "other", static_cast<unsigned long long>(channel[0].count)));
  lines.push_back(format("%7s %11llu %10.1f", "total", static_cast<unsigned long long>(total), rates[0]));
}

// Samples per second between two counts.
double rate(uint64_t now, uint64_t before, double dt) { return dt > 0 ? static_cast<double>(now - before) / dt : 0; }

// "device 2 ZS000002: frames 1234, gaps 1 (60 frames), events 2"
std::string deviceLine(int dev, const StreamInfo &streams, const DeviceStats &d) {
  return format("device %d %s: frames %llu, gaps %llu (%llu frames), events %llu", dev, streams.serial[dev].c_str(),
                static_cast<unsigned long long>(d.total), static_cast<unsigned long long>(d.gaps),
                static_cast<unsigned long long>(d.missing), static_cast<unsigned long long>(d.events));
}

// Several devices: per device its line and the rows of the channels it
// has shown, under one heading.
void deviceTables(const StreamInfo &streams, const DeviceStats *now, const DeviceStats *before, double dt, bool live,
                  std::vector<std::string> &lines) {
  lines.push_back(tableHeading());
  for (int dev : streams.devices) {
    const std::string rateText = live ? format(", %.1f/s", rate(now[dev].total, before[dev].total, dt)) : "";
    lines.push_back(deviceLine(dev, streams, now[dev]) + rateText);
    for (int ch = 1; ch <= CHANNELS; ++ch)
      if (now[dev].channel[ch].count)
        lines.push_back(
            channelRow(ch, now[dev].channel[ch], rate(now[dev].channel[ch].count, before[dev].channel[ch].count, dt)));
  }
}

std::string markerText(const MarkerNote &m) {
  if (m.result != ZRK_OK)
    return format("marker %d (%s) at %.2f s: INSERTMARKER %s", m.code, m.source.c_str(), m.t,
                  resultText(m.result).c_str());
  return format("marker %d (%s) at %.2f s", m.code, m.source.c_str(), m.t);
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

void drawLive(Console &console, const char *mode, const RunLog &log, intptr_t devices, const StreamInfo &streams,
              const Snapshot &now, LiveState &state) {
  const Snapshot &previous = state.previous;
  const double dt = now.t - previous.t;
  double rates[CHANNELS + 1] = {};
  for (int ch = 1; ch <= CHANNELS; ++ch) rates[ch] = rate(now.channel[ch].count, previous.channel[ch].count, dt);
  rates[0] = rate(now.total, previous.total, dt);
  const std::vector<Event> events = log.events(state.eventsShown);
  state.eventsShown += events.size();
  const std::vector<MarkerNote> markers = log.markers(state.markersShown);
  state.markersShown += markers.size();
  if (!markers.empty()) state.lastMarker = "last " + markerText(markers.back());
  if (!console.live) {
    // Not a console: one self-contained line per update, and per event.
    for (const Event &e : events) say("event at %.2f s: %s\n", e.t, e.text.c_str());
    for (const MarkerNote &m : markers) say("%s\n", markerText(m).c_str());
    std::string line = format("%7.1f s  devices %lld  samples %llu  %.0f/s ", now.t, static_cast<long long>(devices),
                              static_cast<unsigned long long>(now.total), rates[0]);
    for (int ch = 1; ch <= CHANNELS; ++ch)
      if (now.channel[ch].count) line += format(" %d:%llu", ch, static_cast<unsigned long long>(now.channel[ch].count));
    if (streams.blocks)
      for (int dev : streams.devices)
        line +=
            format("  device %d: %llu frames, %llu gaps", dev, static_cast<unsigned long long>(now.device[dev].total),
                   static_cast<unsigned long long>(now.device[dev].gaps));
    say("%s\n", line.c_str());
    std::fflush(consoleStream());
    return;
  }
  if (!events.empty())
    console.lastEvent = format("last event at %.2f s: %s", events.back().t, events.back().text.c_str());
  std::vector<std::string> lines;
  lines.push_back(format("zrkmon  %s delivery  elapsed %.1f s  devices %lld  (Ctrl+C stops%s)", mode, now.t,
                         static_cast<long long>(devices), streams.markKey ? ", m inserts a marker" : ""));
  lines.push_back("calibration: " + calibrationPartText(log.currentCalibration()));
  if (streams.devices.size() > 1) {
    deviceTables(streams, now.device, previous.device, dt, true, lines);
  } else {
    tableRows(now.channel, now.total, rates, lines);
    for (int dev : streams.devices) lines.push_back(deviceLine(dev, streams, now.device[dev]));
  }
  if (streams.blocks) lines.push_back(state.lastMarker.empty() ? "no marker yet" : state.lastMarker);
  lines.push_back(console.lastEvent);
  redraw(console, lines);
  state.previous = now;
}

void printSummary(const char *mode, const std::vector<CalibrationPart> &parts, const Snapshot &s, double elapsed,
                  intptr_t devices, const StreamInfo &streams, const RunLog &log) {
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
  // One device: its table, then its frames, the gaps in its counts and
  // its events; several: each with its line and its channels' rows.
  if (streams.devices.size() > 1) {
    const DeviceStats none[DEVICES + 1] = {};
    deviceTables(streams, s.device, none, elapsed, false, lines);
    lines.push_back(format("%7s %11llu %10.1f", "total", static_cast<unsigned long long>(s.total), rates[0]));
  } else {
    tableRows(s.channel, s.total, rates, lines);
    for (int dev : streams.devices) lines.push_back(deviceLine(dev, streams, s.device[dev]));
  }
  if (streams.blocks) {
    const std::vector<MarkerNote> inserted = log.markers();
    lines.push_back(format("markers: %zu inserted, %llu in the stream", inserted.size(),
                           static_cast<unsigned long long>(s.device[0].events)));
  }
  for (const std::string &l : lines) say("%s\n", l.c_str());
  std::fflush(consoleStream());
}

}  // namespace zrkmon
