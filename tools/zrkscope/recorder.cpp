/*
 * Writes a recording whose header must name the stream's channels, which are known only once some
 * samples have come. Until then write() and event() hold what they are given; writeHeader() puts
 * out the header and the held rows, and from there on both write straight to the file. stop()
 * writes a header still outstanding.
 */
#include "recorder.h"

#include "text.h"

namespace scope {

Recorder::~Recorder() {
  std::wstring ignored;
  stop(ignored);
}

bool Recorder::start(const std::wstring &path, std::function<Metadata()> metadata, std::wstring &error) {
  // A recording still running is finished first, which also empties the held samples; its failure
  // is not reported.
  std::wstring ignored;
  stop(ignored);
  std::string why;
  if (!csv_.open(path, zrktools::RecordingFormat{}, why)) {
    error = L"cannot write " + path + L": " + widen(why);
    return false;
  }
  metadata_ = std::move(metadata);
  path_ = path;
  flushedAt_ = 0;
  return true;
}

// Once the stream has shown its channels, or after a second of it.
bool Recorder::headerDue(double now) const {
  // Must come first: front() of an empty vector is undefined.
  if (held_.empty()) return false;
  return now - held_.front().t >= 1.0 || zrktools::showsEveryChannel(held_);
}

// The held samples and events follow the header in time order.
void Recorder::writeHeader() {
  Metadata m = metadata_();
  m.emplace_back("channels", zrktools::channelList(held_));
  csv_.writeHeader(m);
  size_t e = 0;
  for (const Sample &s : held_) {
    // Events at or before a sample's time precede it: with samples at 1.0 and 2.0, an event at 1.5
    // lands between them. This relies on both lists being in time order.
    for (; e < heldEvents_.size() && heldEvents_[e].first <= s.t; ++e)
      csv_.addEvent(heldEvents_[e].first, heldEvents_[e].second);
    csv_.addSample(s.t, s.channel, s.value);
  }
  for (; e < heldEvents_.size(); ++e) csv_.addEvent(heldEvents_[e].first, heldEvents_[e].second);
  held_.clear();
  heldEvents_.clear();
}

void Recorder::write(const std::vector<Sample> &batch, double now, bool ready) {
  if (!csv_.isOpen()) return;
  if (!csv_.headerWritten()) {
    held_.insert(held_.end(), batch.begin(), batch.end());
    if (ready && headerDue(now)) writeHeader();
    return;
  }
  for (const Sample &s : batch) csv_.addSample(s.t, s.channel, s.value);
}

void Recorder::event(double t, const std::string &text) {
  if (!csv_.isOpen()) return;
  if (csv_.headerWritten())
    csv_.addEvent(t, text);
  else
    heldEvents_.emplace_back(t, text);
}

void Recorder::flushIfDue(double now) {
  if (!csv_.isOpen() || !csv_.headerWritten() || now - flushedAt_ < 1.0) return;
  csv_.flush(now);
  flushedAt_ = now;
}

bool Recorder::stop(std::wstring &error) {
  if (!csv_.isOpen()) return true;
  // A recording stopped before its header was due still gets it, with whatever is held.
  if (!csv_.headerWritten()) writeHeader();
  if (csv_.close()) return true;
  error = L"writing " + path_ + L" failed";
  return false;
}

std::wstring Recorder::name() const { return path_.substr(path_.find_last_of(L"\\/") + 1); }

}  // namespace scope
