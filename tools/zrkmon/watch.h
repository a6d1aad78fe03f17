// Follows the devices during a run. The driver reopens its devices by
// itself after a device change; zrkmon learns of the change the way the
// driver does (Windows tells every top-level window), looks again once
// things have settled, and logs what it finds: the change, a reopen (the
// device count changed, or device 1 left the list), another device taking
// over as device 1, and the calibration, which it reads again after every
// reopen that left a device 1 (in command mode: the stream pauses for the
// two exchanges).
#pragma once

#include <windows.h>

#include <thread>

#include "devices.h"
#include "runlog.h"
#include "zarnik_client.h"

namespace zrkmon {

class DeviceWatch {
 public:
  // Starts the watch's thread and window; `initial` is the state after
  // OPENPORT. False when the window cannot be made; error() then tells
  // why (CreateWindowExW's error, from the watch's thread).
  bool start(const ZarnikClient &driver, HMODULE d2xx, RunLog &log, const DeviceState &initial);
  void stop();
  DWORD error() const { return error_; }

 private:
  static LRESULT CALLBACK windowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
  void run(HANDLE ready);
  void noticeChange();
  void poll();
  void settle();

  const ZarnikClient *driver_ = nullptr;
  HMODULE d2xx_ = nullptr;
  RunLog *log_ = nullptr;
  DeviceState state_;
  bool settling_ = false;
  double quietSince_ = 0;   // the last notification or change of the count
  double reopenedAt_ = -1;  // when the count first changed, if it did
  intptr_t lastCount_ = 0;
  HWND window_ = nullptr;
  DWORD error_ = 0;
  std::thread thread_;
};

}  // namespace zrkmon
