// What zrkmon's run needs of the system it runs on, apart from the
// console (view.h) and the device watch (watch.h): win_main.cpp for
// Windows, linux_main.cpp for Linux, each with the program's entry. The
// run itself is zrkmon.cpp, shared.
#pragma once

#include <string>

#include "host.h"

namespace zrkmon {

// Shared (zrkmon.cpp): the whole of zrkmon from its wide command line.
int zrkmonMain(int argc, wchar_t **argv);

constexpr unsigned FOREVER = 0xFFFFFFFFu;
// How long until endAt (FOREVER when there is no end, endAt 0), in ms.
unsigned millisUntil(double endAt);
// Waits until endAt or Ctrl+C, whichever comes first.
void waitForEnd(double endAt);

// ---- per system ----

// Ctrl+C (on Linux also SIGTERM) ends a run: from here on it is caught.
void catchCtrlC();
// True once Ctrl+C came, waiting at most `ms` (FOREVER: no limit) for it.
bool waitForCtrlC(unsigned ms);
// Markers asked for from outside the process: on Linux SIGUSR1 (taken
// with Ctrl+C's signals), on Windows each release of the semaphore named
// in markerSignalHint() (a console's Ctrl+Break reaches only the processes
// of that console, a signal of its own does not exist). `onMarker` runs on
// a thread of zrkmon's with the source's name; null stops them.
using MarkerHook = void (*)(const char *source);
void catchMarkers(MarkerHook onMarker);
// How to ask: "kill -USR1 1234", "release the semaphore zrkmon-marker-1234".
std::string markerSignalHint();
// The delivery that runs without --cross-thread or --queue, as the
// summary and the CSV name it: "caller-thread" on Windows, "cross-thread"
// on Linux, where the driver's thread calls back in both callback modes.
extern const char *const DEFAULT_DELIVERY;
// The default delivery until endAt or Ctrl+C. Windows hands the samples
// to a window of the thread that called OPENPORT, so this one dispatches
// its messages; the Linux driver delivers on a thread of its own.
void runCallerThread(double endAt);
// The D2XX library the driver loaded (found at `path`, where checkD2xx
// found it), for the device list; null when it is not loaded. The watch
// reads it until releaseD2xx.
zrktools::Library loadedD2xx(const std::wstring &path);
void releaseD2xx(zrktools::Library d2xx);
// --version.
int printVersions();

}  // namespace zrkmon
