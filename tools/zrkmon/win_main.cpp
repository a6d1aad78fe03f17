// zrkmon on Windows (run_host.h): Ctrl+C through the console's control
// handler, the default delivery's message loop, the D2XX library the
// driver loaded, and the entry with its wide command line.
#include <windows.h>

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
