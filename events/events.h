// The event window: turns each decoded sample into a host callback on the
// window's thread, and reopens the devices after a device change.
#pragma once

#include <windows.h>

// Run on the window's thread, with the API lock held, when Windows
// announces a device change.
using DeviceChangeHandler = void (*)();

// Makes sure one event window runs in the selected delivery mode, and
// hands it what to do on a device change. A later start-up reuses a window
// that still fits. False (after the "Cannot create window!" box) when no
// window could be made.
bool startEventWindow(DeviceChangeHandler onDeviceChange);

// Unload, in three steps: wake the event thread so that it sees the stop;
// wait for it (true when it left in time); take the caller-thread window
// and its class down so that no procedure of the driver is left behind.
void wakeEventThread();
bool waitEventThread(unsigned timeoutMs);
void closeEventThread();
void teardownEventWindows();
