// The event window: turns each decoded sample into a host callback on the
// window's thread, and reopens the devices after a device change.
#pragma once

#include <windows.h>

// Makes sure one event window (in the selected delivery mode) and one
// stream reader run. A later start-up reuses what runs.
void startEventWindow();

// Unload, in three steps: wake the event thread so that it sees the stop;
// wait for it (true when it left in time); take the caller-thread window
// and its class down so that no procedure of the driver is left behind.
void wakeEventThread();
bool waitEventThread(unsigned timeoutMs);
void closeEventThread();
void teardownEventWindows();
