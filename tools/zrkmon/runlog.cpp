#include "runlog.h"

#include "text.h"

namespace zrkmon {

namespace {

// SRW lock held for the life of one object.
struct Hold {
  explicit Hold(SRWLOCK &l) : lock(l) { AcquireSRWLockExclusive(&lock); }
  ~Hold() { ReleaseSRWLockExclusive(&lock); }
  SRWLOCK &lock;
};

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
  return first < events_.size()
             ? std::vector<Event>(events_.begin() + static_cast<std::ptrdiff_t>(first), events_.end())
             : std::vector<Event>();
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
