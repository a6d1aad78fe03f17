#include "runlog.h"

#include "text.h"

namespace zrkmon {

namespace {

using Hold = std::lock_guard<std::mutex>;

}  // namespace

std::string calibrationText(const Calibration &c) {
  auto one = [](const char *name, intptr_t rc, float v) {
    return rc == ZRK_OK ? format("%s %s", name, number(v).c_str())
                        : format("%s not read (%s)", name, resultText(rc).c_str());
  };
  return one("gain", c.gainResult, c.gain) + ", " + one("offset", c.offsetResult, c.offset);
}

std::string calibrationPartText(const CalibrationPart &p) {
  return p.device ? calibrationText(p.calibration) : std::string("no device 1");
}

void RunLog::addEvent(double t, const std::string &label, const std::string &text) {
  Hold hold(lock_);
  events_.push_back({t, label, text});
}

std::vector<Event> RunLog::events(size_t first) const {
  Hold hold(lock_);
  // A reader passes how many events it has already taken: with 5 stored and `first` 3 it gets
  // numbers 3 and 4. The check keeps begin() + first from running past end().
  return first < events_.size()
             ? std::vector<Event>(events_.begin() + static_cast<std::ptrdiff_t>(first), events_.end())
             : std::vector<Event>();
}

void RunLog::addMarker(const MarkerNote &note) {
  Hold hold(lock_);
  markers_.push_back(note);
}

std::vector<MarkerNote> RunLog::markers(size_t first) const {
  Hold hold(lock_);
  return first < markers_.size()
             ? std::vector<MarkerNote>(markers_.begin() + static_cast<std::ptrdiff_t>(first), markers_.end())
             : std::vector<MarkerNote>();
}

void RunLog::addCalibration(const CalibrationPart &part) {
  Hold hold(lock_);
  calibrations_.push_back(part);
}

std::vector<CalibrationPart> RunLog::calibrations() const {
  Hold hold(lock_);
  return calibrations_;
}

CalibrationPart RunLog::currentCalibration() const {
  Hold hold(lock_);
  return calibrations_.empty() ? CalibrationPart{} : calibrations_.back();
}

}  // namespace zrkmon
