// The event window: turns each decoded sample into a host callback on the
// window's thread, and reopens the devices after a device change.
#pragma once

#include <windows.h>

#include <cstdint>

// Run on the window's thread, with the API lock held, when Windows
// announces a device change.
using DeviceChangeHandler = void (*)();
// Run on the window's thread to read device 1 and send each sample to the
// window given: by the event thread between its messages in the
// cross-thread mode, by the window procedure at a wake-up in the default
// mode.
using StreamPoll = void (*)(HWND window);

// Makes sure one event window runs in the run's delivery mode, and hands
// it what to do on a device change and how to read the stream. A later start-up reuses a window
// that still fits. False (after the "Cannot create window!" box) when no
// window could be made.
bool startEventWindow(DeviceChangeHandler onDeviceChange, StreamPoll poll);

// Returns once no host callback can begin with what the caller has just
// ended (a delivery session, or the callback pointer): a window procedure
// that was deciding whether to call has decided. In cross-thread mode it
// also waits, up to one second, for a callback running on the driver's
// thread to return, unless called from inside that callback. A callback
// running on a host thread is not waited for.
void waitOutCallbacks();

// Unload, in three steps: wake the event thread so that it sees the stop;
// wait for it (true when it left in time); take every window of the
// driver's classes down so that no procedure of the driver is left behind
// (true when no procedure still ran by the deadline, a monotonicMs time).
void wakeEventThread();
bool waitEventThread(unsigned timeoutMs);
void closeEventThread();
bool teardownEventWindows(std::uint64_t deadline);
