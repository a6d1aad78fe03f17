// What happened during a run besides the samples: its events (device
// changes, reopens, a device taking over, the calibration read again) and
// which calibration applied to which part of the run, and the markers
// zrkmon inserted. Written by the device watch and the marker's key and
// signal, read by the recorder, the view and the summary.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "zarnik.h"

namespace zrkmon {

struct Calibration {
  intptr_t gainResult = ZRK_CMD_DEVICE_ERROR, offsetResult = ZRK_CMD_DEVICE_ERROR;
  float gain = 0, offset = 0;
};

// "gain 10, offset 2", or what could not be read and why.
std::string calibrationText(const Calibration &c);

struct Event {
  double t;           // seconds since the capture's origin
  std::string label;  // a few words, for the plot
  std::string text;   // the whole story, for the CSV and the console
};

// A part of the run from `from` to the next part's start (or the end).
struct CalibrationPart {
  double from = 0;
  bool device = false;  // false: no device 1 in this part
  Calibration calibration;
};

std::string calibrationPartText(const CalibrationPart &p);

// A marker zrkmon inserted (INSERTMARKER): when, its code and what asked
// for it ("key m", "SIGUSR1"), or its failure.
struct MarkerNote {
  double t;
  int code;
  std::string source;
  intptr_t result;
};

class RunLog {
 public:
  void addMarker(const MarkerNote &note);
  std::vector<MarkerNote> markers(size_t first = 0) const;

  void addEvent(double t, const std::string &label, const std::string &text);
  // The events from number `first` on, in order.
  std::vector<Event> events(size_t first = 0) const;

  void addCalibration(const CalibrationPart &part);
  std::vector<CalibrationPart> calibrations() const;
  // The part in force now (a default one before the first).
  CalibrationPart currentCalibration() const;

 private:
  mutable std::mutex lock_;
  std::vector<Event> events_;
  std::vector<CalibrationPart> calibrations_;
  std::vector<MarkerNote> markers_;
};

}  // namespace zrkmon
