// The stream reader: device 1's queue is read every 3 ms and whole frames
// go to the decoder, whose samples go to the run's delivery.
//
// In the callback modes the queue is read on the thread that owns the
// event window, which then sends each sample to its own window: under Wine
// a send to another thread's window costs some 300 us (on Windows two
// context switches), a send to the sender's own window is a direct call.
// The cross-thread mode's event thread polls between its messages; in the
// default mode the host's thread only runs the driver while it dispatches,
// so a background watcher looks at the queue every 3 ms and posts that
// window one wake-up when a read's worth waits. In the queue mode the
// background thread reads the queue itself.
#pragma once

#include <windows.h>

#include <cstddef>
#include <cstdint>

// Starts the one background thread of the process (the queue mode's reader,
// the default mode's watcher); later calls do nothing while it runs.
// Returns whether it runs.
bool startStreamReader();
// The unload: the thread, perhaps resting while no device is open, looks
// at stopRequested.
void wakeStreamReader();
// Waits (up to timeoutMs) for the reader to leave after stopRequested.
bool waitStreamReader(unsigned timeoutMs);
void closeStreamReader();

// One poll of device 1 on the calling thread: the frames a command exchange
// handed over, then what the queue holds if more than 50 bytes wait, are
// decoded and delivered, in the callback modes by a send to `window` (a
// window of the calling thread). A poll that finds another under way (a
// callback that dispatches messages re-enters the window procedure) does
// nothing: the one under way delivers in order. So does a poll for a
// window that is not the run's current one (a wake-up that reached a window
// a later start-up retired). Each poll lets the watcher post its next
// wake-up.
void pollStream(HWND window);
