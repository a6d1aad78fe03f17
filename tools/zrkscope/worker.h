// The driver calls that wait on the device (OPENPORT, commands, CLOSEPORT)
// run one at a time on a thread of their own, so that the window stays
// responsive while a command waits up to 800 ms for its reply. Each job
// posts its outcome to the window (WM_APP_OUTCOME, lParam:
// an Outcome* the window deletes).
#pragma once

#include <windows.h>

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <string>
#include <thread>

#include "driver.h"

namespace scope {

constexpr UINT WM_APP_OUTCOME = WM_APP + 1;

struct Calibration {
  intptr_t gainResult = ZRK_CMD_DEVICE_ERROR, offsetResult = ZRK_CMD_DEVICE_ERROR;
  float gain = 0, offset = 0;
};

struct Outcome {
  enum Kind { Opened, Reopened, Command, CalibrationRead, CalibrationWritten, Configured, Closed } kind;
  explicit Outcome(Kind k) : kind(k) {}
  intptr_t result = 0;  // OPENPORT's, the command's, CONFIGCAL's
  std::wstring text;    // what the window shows, results by name
  bool calibrationValid = false;
  Calibration calibration;
};

class Worker {
 public:
  Worker(Driver &d, HWND window) : driver_(d), window_(window) {}
  ~Worker() { stop(); }
  void start();
  // Runs the jobs already queued, then ends the thread.
  void stop();
  bool busy() const;

  // OPENPORT in the chosen delivery mode, then the calibration read; a
  // failed OPENPORT is followed by CLOSEPORT, so that it can be tried
  // again. The caller starts the clock first.
  void open(bool queueMode);
  // `text` ending in "?" is read (READCOMMAND of the name, the value shown);
  // anything else is sent unchanged (EXECUTECOMMAND).
  void command(const std::wstring &text);
  // `reopened`: after the driver reopened the devices, which reads the
  // calibration of the (maybe new) device 1 again.
  void readCalibration(bool reopened = false);
  void writeCalibration(float gain, float offset);
  void configCal();
  void close();

 private:
  void post(std::function<Outcome()> job);
  void run();
  // COMMANDMODE, body, RST: device 1 stops streaming while the commands
  // run, as commands and the stream share one line from the device.
  std::wstring inCommandMode(const std::function<std::wstring()> &body);
  Calibration readGainOffset();

  Driver &driver_;
  HWND window_;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  std::deque<std::function<Outcome()>> jobs_;
  bool running_ = false, stopping_ = false;
};

std::wstring calibrationText(const Calibration &c);

}  // namespace scope
