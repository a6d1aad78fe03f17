// How a run learns that device 1 went away, on each system.
//
//   Windows (events/win32/)  device changes arrive only as window messages
//                            (WM_DEVICECHANGE): each run has a window that
//                            follows them, the sink's in the callback
//                            modes, the event thread's in the queue mode.
//   Linux (events/posix/)    D2XX tells nothing, and there is no window: the
//                            run's thread that reads device 1 looks at it
//                            itself, after a read that failed and every
//                            500 ms, and while there is no device 1 it
//                            tries to reopen every 500 ms.
//
// Either way a change that took device 1 away runs the handler, the
// driver's reopen, on that thread with the API lock held.
//
// A reopen that found device 1 but could not start it up leaves it quiet
// while it still answers the alive check, so no later change would reopen
// it: the handler then asks to run again, REOPEN_RETRY_MS later, and again
// until its start-up succeeds or the run ends (on Windows a timer of the
// run's window, on Linux the reading thread's next look).
#pragma once

#include <cstdint>

#include "platform/background.h"

// False when the handler is to run again without a device change.
using DeviceChangeHandler = bool (*)();
void setDeviceChangeHandler(DeviceChangeHandler handler);
constexpr std::uint32_t REOPEN_RETRY_MS = 500;

// The queue mode's watch, started and ended with its sink: on Windows the
// run's event thread with its window (without one, "Cannot create window!"
// is shown and the queue streams on without following device changes);
// nothing on Linux, where the reader thread looks.
void startQueueDeviceWatch();
void endQueueDeviceWatch();

// What a thread that reads device 1 keeps between its polls.
struct DeviceCheck {
  std::uint64_t nextLookMs = 0;
  // The handler asked to run again (Linux).
  bool handlerOwed = false;
};
// After a poll of the stream (`readFailed` from pollStream). On Linux a
// failed read, or the look due every 500 ms, that finds device 1 gone (or
// finds the handler owed) runs the handler (waiting for the API lock,
// giving up once the task is stopped). Nothing on Windows.
void checkDeviceAfterPoll(DeviceCheck &check, bool readFailed, BackgroundTask &task);
// With no device 1 (a reopen found none): on Windows the thread rests until
// a reopen or the run's end wakes it; on Linux it rests 500 ms and then
// tries to reopen.
void awaitDevice1(DeviceCheck &check, BackgroundTask &task);

// The unload: on Windows no window of the process is left with a
// procedure in the driver. True when no procedure still ran by the
// deadline (a monotonicMs time).
bool teardownDeviceWatches(std::uint64_t deadline);
