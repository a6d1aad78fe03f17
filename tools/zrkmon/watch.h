// Follows the devices during a run. The driver reopens its devices by
// itself after a device change; zrkmon learns of the change the way the
// driver does where it can, looks again once things have settled, and
// logs what it finds: the change, a reopen (the device count changed, or
// device 1 left the list), another device taking over as device 1, and
// the calibration, which it reads again after every reopen that left a
// device 1 (in command mode: the stream pauses for the two exchanges).
//
// How a change is learnt differs per system: watch_win.cpp (Windows tells
// every top-level window), watch_posix.cpp (Linux tells nothing; the
// driver looks at device 1 itself and reopens, and the watch sees the
// device count change). What follows a change is shared: watch.cpp.
#pragma once

#include <thread>

#include "devices.h"
#include "host.h"
#include "runlog.h"
#include "zarnik_client.h"

namespace zrkmon {

class DeviceWatch {
 public:
  // Starts the watch's thread; `initial` is the state after OPENPORT.
  // False when it cannot watch; error() then tells why (on Windows
  // CreateWindowExW's error, from the watch's thread).
  bool start(const ZarnikClient &driver, zrktools::Library d2xx, RunLog &log, const DeviceState &initial);
  void stop();
  unsigned long error() const { return error_; }

 private:
  friend struct WatchWindow;
  // While things settle, the device count is read this often: the
  // driver's reopen shows in it (it drops to 0 and climbs again), and
  // tells when the reopen happened.
  static constexpr unsigned POLL_MS = 20;

  // Per system.
  bool startThread();
  void stopThread();
  // Shared: a change was noticed (true when it starts a settling, which
  // then needs poll() every POLL_MS); one look at the count (true once
  // settled and followed up).
  bool noticeChange();
  bool poll();
  void settle();

  const ZarnikClient *driver_ = nullptr;
  zrktools::Library d2xx_ = nullptr;
  RunLog *log_ = nullptr;
  DeviceState state_;
  bool settling_ = false;
  double quietSince_ = 0;   // the last notification or change of the count
  double reopenedAt_ = -1;  // when the count first changed, if it did
  intptr_t lastCount_ = 0;
  void *window_ = nullptr;      // Windows: the hidden window
  zrktools::StopSignal ended_;  // Linux: ends the watch's thread
  unsigned long error_ = 0;
  std::thread thread_;
};

}  // namespace zrkmon
