#include "recorder.h"

#include <algorithm>
#include <cmath>

#include "text.h"

namespace zrkmon {

namespace {

constexpr unsigned PASS_MS = 250;

// Whether the samples (events aside) have shown every channel of each of
// their devices: a device sends its channels in turn, so that is so once
// a channel of each device repeats.
bool showsEveryChannel(const std::vector<Sample> &samples) {
  std::vector<Sample> of[DEVICES + 1];
  for (const Sample &s : samples)
    if (s.channel != 0) of[s.device >= 1 && s.device <= DEVICES ? s.device : 0].push_back(s);
  bool any = false;
  for (const std::vector<Sample> &device : of) {
    if (device.empty()) continue;
    if (!zrktools::showsEveryChannel(device)) return false;
    any = true;
  }
  return any;
}

zrktools::BlockFields blockFields(const Sample &s) { return {s.device, static_cast<long long>(s.count), s.deviceTime}; }

// "marker 3", "gap of 120 frames, device 2": a stream event for the plot.
Event plotEvent(const Sample &s) {
  const int kind = static_cast<int>(s.value);
  std::string label = eventKindName(kind);
  if (kind == ZRK_EVENT_MARKER) label += " " + std::to_string(s.count);
  if (kind == ZRK_EVENT_GAP || kind == ZRK_EVENT_PURGE)
    label += format(" of %lld frames", static_cast<long long>(s.count));
  if (s.device) label += format(", device %d", s.device);
  return {std::isfinite(s.deviceTime) ? s.deviceTime : s.t, label, label};
}

}  // namespace

void Recorder::start(zrktools::Recording *csv, const Metadata &metadata, const RunLog &log, bool plot) {
  csv_ = csv;
  metadata_ = metadata;
  log_ = &log;
  plotting_ = plot;
  spare_.reserve(1 << 16);
  thread_ = std::thread(&Recorder::run, this);
}

void Recorder::stop() {
  if (!thread_.joinable()) return;
  stop_.raise();
  thread_.join();
  pass(true);
}

void Recorder::run() {
  while (!stop_.waitFor(PASS_MS)) pass(false);
}

// The header names the stream's channels, so rows wait for it until the
// stream has shown them all: a device sends its channels in turn, so once
// one repeats every channel has been seen. A second of stream (or the end
// of the run) is enough too.
bool Recorder::headerDue(bool last) const {
  if (last) return true;
  if (held_.empty()) return false;
  if (secondsNow() - held_.front().t >= 1.0) return true;
  return showsEveryChannel(held_);
}

void Recorder::writeHeader() {
  for (const Sample &s : held_)
    if (s.channel >= 1 && s.channel <= CHANNELS) seen_[s.channel] = true;
  Metadata m = metadata_;
  m.emplace_back("channels", zrktools::channelList(held_));
  csv_->writeHeader(m);
}

void Recorder::pass(bool last) {
  std::vector<Sample> samples = takeSamples(std::move(spare_));
  if (plotting_)
    for (const Sample &s : samples) plotEntry(s);
  if (csv_ && !csv_->headerWritten()) {
    held_.insert(held_.end(), samples.begin(), samples.end());
    if (!headerDue(last)) {
      spare_ = std::move(samples);
      return;
    }
    writeHeader();
    std::swap(samples, held_);
    held_.clear();
  }
  const std::vector<Event> events = log_->events(eventsWritten_);
  eventsWritten_ += events.size();
  if (csv_) {
    write(samples, events);
    if (!csv_->flush(secondsNow())) csvFailed_ = true;
  }
  spare_ = std::move(samples);
}

// The plot draws a sample at the time its device sent it where the driver
// tells, else at its arrival.
void Recorder::plotEntry(const Sample &s) {
  if (s.channel == 0) {
    streamEvents_.push_back(plotEvent(s));
    return;
  }
  Sample p = s;
  if (std::isfinite(s.deviceTime)) p.t = s.deviceTime;
  plot_.add(p);
}

void Recorder::writeEntry(const Sample &s) {
  if (s.channel == 0) {
    csv_->addStreamEvent(s.t, static_cast<int>(s.value), eventKindName(static_cast<int>(s.value)), blockFields(s));
    return;
  }
  if (s.channel >= 1 && s.channel <= CHANNELS && !seen_[s.channel]) {
    seen_[s.channel] = true;
    csv_->addEvent(s.t, format("channel %d: first sample", s.channel));
  }
  csv_->addSample(s.t, s.channel, s.value, blockFields(s));
}

// Samples and events in time order; a channel that shows up after the
// header is noted where it does.
void Recorder::write(const std::vector<Sample> &samples, const std::vector<Event> &events) {
  size_t e = 0;
  for (const Sample &s : samples) {
    for (; e < events.size() && events[e].t <= s.t; ++e) csv_->addEvent(events[e].t, events[e].text);
    writeEntry(s);
  }
  for (; e < events.size(); ++e) csv_->addEvent(events[e].t, events[e].text);
}

}  // namespace zrkmon
