// zrkmon on Windows (run_host.h): Ctrl+C through the console's control
// handler, the default delivery's message loop, the D2XX library the
// driver loaded, and the entry with its wide command line.
#include <windows.h>

#include <climits>
#include <string>
#include <thread>

#include "run_host.h"

namespace zrkmon {

namespace {

HANDLE stopEvent = nullptr;

BOOL WINAPI onConsoleControl(DWORD) {
  SetEvent(stopEvent);
  return TRUE;
}

}  // namespace

void catchCtrlC() {
  stopEvent = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  SetConsoleCtrlHandler(onConsoleControl, TRUE);
}

bool waitForCtrlC(unsigned ms) { return WaitForSingleObject(stopEvent, ms) == WAIT_OBJECT_0; }

namespace {

std::wstring markerSemaphoreName() { return L"zrkmon-marker-" + std::to_wstring(GetCurrentProcessId()); }

HANDLE markerSemaphore = nullptr, markersEnd = nullptr;
std::thread markerThread;

}  // namespace

// A semaphore rather than an event: each release is a marker, however
// close together they come, where an event set twice before the wait
// returns counts once. Any process of the session opens it by name
// (OpenSemaphore with SEMAPHORE_MODIFY_STATE, then ReleaseSemaphore; in
// PowerShell [Threading.Semaphore]::OpenExisting(name).Release()).
void catchMarkers(MarkerHook onMarker) {
  if (!onMarker) {
    if (!markerThread.joinable()) return;
    SetEvent(markersEnd);
    markerThread.join();
    CloseHandle(markerSemaphore);
    CloseHandle(markersEnd);
    markerSemaphore = markersEnd = nullptr;
    return;
  }
  if (markerThread.joinable()) return;
  markerSemaphore = CreateSemaphoreW(nullptr, 0, LONG_MAX, markerSemaphoreName().c_str());
  markersEnd = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (!markerSemaphore || !markersEnd) return;
  markerThread = std::thread([onMarker] {
    const HANDLE waits[2] = {markersEnd, markerSemaphore};
    while (WaitForMultipleObjects(2, waits, FALSE, INFINITE) == WAIT_OBJECT_0 + 1) onMarker("semaphore");
  });
}

std::string markerSignalHint() {
  return "release the semaphore zrkmon-marker-" + std::to_string(GetCurrentProcessId());
}

const char *const DEFAULT_DELIVERY = "caller-thread";

// The driver hands each sample to a window of this thread, so the thread
// dispatches messages until the end (device changes arrive the same way,
// and the reopen after an unplug then runs here too).
void runCallerThread(double endAt) {
  for (;;) {
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
      if (msg.message == WM_QUIT) return;
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
    const DWORD wait = millisUntil(endAt);
    if (wait == 0) return;
    if (MsgWaitForMultipleObjects(1, &stopEvent, FALSE, wait, QS_ALLINPUT) == WAIT_OBJECT_0) return;
  }
}

// ftd2xx.dll is known by its name in the process: the driver loaded it.
zrktools::Library loadedD2xx(const std::wstring &) { return GetModuleHandleW(L"ftd2xx.dll"); }

// GetModuleHandleW takes no reference.
void releaseD2xx(zrktools::Library) {}

}  // namespace zrkmon

int wmain(int argc, wchar_t **argv) { return zrkmon::zrkmonMain(argc, argv); }
