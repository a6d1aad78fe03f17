#include <windows.h>

#include <algorithm>
#include <atomic>

#include "core/api_lock.h"
#include "core/state.h"
#include "platform/platform.h"
#include "platform/trace.h"
#include "events/win32/events.h"

namespace {

std::atomic<DeviceChangeHandler> deviceChangeHandler{nullptr};
std::atomic<HWND> currentRunWindow{nullptr};

// Window procedure calls under way, so the unload can tell when none is.
std::atomic<int> proceduresRunning{0};

WNDPROC systemDefaultProc() {
  return reinterpret_cast<WNDPROC>(
      reinterpret_cast<void *>(GetProcAddress(GetModuleHandleW(L"user32.dll"), "DefWindowProcW")));
}

bool runGoesOn(HWND window) {
  return !g.stopRequested.load() && sinkStarted(g.run) && window == currentRunWindow.load();
}

}  // namespace

void setDeviceChangeHandler(DeviceChangeHandler handler) { deviceChangeHandler.store(handler); }

void setRunWindow(HWND window) { currentRunWindow.store(window); }

HWND runWindow() { return currentRunWindow.load(); }

// Runs on the window's thread. The reopen queues for the API lock behind
// the host threads that asked before it (each holds it for one command
// exchange) and gives up when the run ends, so that CLOSEPORT never waits
// for a thread stuck here. The look after taking the lock sees an end that
// came meanwhile: the end is made under the lock. A handler that asks to
// run again gets the window's timer, which fires every REOPEN_RETRY_MS
// until the handler is content.
void handleDeviceChange(HWND window) {
  if (!runGoesOn(window) || apiLockedByThisThread()) return;
  const auto goesOn = [](const void *context) { return runGoesOn(static_cast<HWND>(const_cast<void *>(context))); };
  if (!lockApiWhile(goesOn, window)) return;
  const DeviceChangeHandler handler = deviceChangeHandler.load();
  const bool settled = !runGoesOn(window) || !handler || handler();
  unlockApi();
  if (settled)
    KillTimer(window, REOPEN_TIMER_ID);
  else if (!SetTimer(window, REOPEN_TIMER_ID, REOPEN_RETRY_MS, nullptr))
    TRACE("SetTimer for the reopen failed: error %lu", GetLastError());
}

HDEVNOTIFY registerForDeviceChanges(HWND window) {
  // Only the header of the record: size 16, device interfaces, and with
  // DEVICE_NOTIFY_ALL_INTERFACE_CLASSES the class GUID is not looked at.
  DEV_BROADCAST_DEVICEINTERFACE_W filter{};
  filter.dbcc_size = 16;
  filter.dbcc_devicetype = DBT_DEVTYP_DEVICEINTERFACE;
  return RegisterDeviceNotificationW(window, &filter,
                                     DEVICE_NOTIFY_WINDOW_HANDLE | DEVICE_NOTIFY_ALL_INTERFACE_CLASSES);
}

ProcedureCall::ProcedureCall() { proceduresRunning.fetch_add(1); }
ProcedureCall::~ProcedureCall() { proceduresRunning.fetch_sub(1); }

// Never below none: a count too low would let the unload unmap the code
// of a procedure that still runs.
void forgetProcedureCalls(int n) {
  int running = proceduresRunning.load();
  while (n > 0 && running > 0 && !proceduresRunning.compare_exchange_weak(running, running - std::min(n, running))) {
  }
}

void claimWindowProcedure(HWND window, WNDPROC procedure) {
  if (reinterpret_cast<WNDPROC>(GetWindowLongPtrW(window, GWLP_WNDPROC)) == procedure) return;
  SetClassLongPtrW(window, GCLP_WNDPROC, reinterpret_cast<LONG_PTR>(procedure));
  SetWindowLongPtrW(window, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(procedure));
}

void retireWindow(HWND window) {
  if (!window || !IsWindow(window)) return;
  if (GetWindowThreadProcessId(window, nullptr) == GetCurrentThreadId()) {
    DestroyWindow(window);
    return;
  }
  SetWindowLongPtrW(window, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(systemDefaultProc()));
  PostMessageW(window, WM_CLOSE, 0, 0);
}

namespace {

bool isDriverWindow(HWND window) {
  wchar_t name[16] = {};
  GetClassNameW(window, name, 16);
  return lstrcmpW(name, WINDOW_CLASS_NAME) == 0 || lstrcmpW(name, EVENTS_CLASS_NAME) == 0;
}

// Every window of the driver's classes in this process that is still
// there: one whose thread has not yet closed it after its run ended, or
// the window of a run the unload ended.
BOOL CALLBACK detachDriverWindow(HWND window, LPARAM fallback) {
  DWORD process = 0;
  const DWORD owner = GetWindowThreadProcessId(window, &process);
  if (process != GetCurrentProcessId() || !isDriverWindow(window)) return TRUE;
  if (owner == GetCurrentThreadId()) {
    DestroyWindow(window);
    return TRUE;
  }
  SetClassLongPtrW(window, GCLP_WNDPROC, fallback);
  SetWindowLongPtrW(window, GWLP_WNDPROC, fallback);
  PostMessageW(window, WM_CLOSE, 0, 0);
  return TRUE;
}

}  // namespace

// The windows this thread owns are destroyed; the others, and their
// classes, are handed to the system's default procedure and asked to close
// on their own thread. A later load then claims the classes again.
bool teardownEventWindows(std::uint64_t deadline) {
  EnumWindows(detachDriverWindow, reinterpret_cast<LPARAM>(systemDefaultProc()));
  UnregisterClassW(WINDOW_CLASS_NAME, g.moduleHandle);
  UnregisterClassW(EVENTS_CLASS_NAME, g.moduleHandle);
  // A procedure entered just before its window was detached is let finish.
  while (proceduresRunning.load() > 0 && monotonicMs() < deadline) {
    MSG message;
    PeekMessageW(&message, nullptr, 0, 0, PM_NOREMOVE | PM_QS_SENDMESSAGE);
    sleepMs(1);
  }
  return proceduresRunning.load() == 0;
}
