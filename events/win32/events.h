// Device changes and the driver's event thread on Windows: what the
// delivery sinks need of windows, without delivering anything themselves.
//
// Windows tells a program of device changes only through window messages:
// WM_DEVICECHANGE broadcasts (DBT_DEVNODES_CHANGED) to top-level windows,
// and the interface arrivals and removals that RegisterDeviceNotificationW
// asks for. So each run has a window that follows them: a window of the
// host's thread in the default mode, the "Events" window of the run's
// event thread in the cross-thread and queue modes.
#pragma once

#include <windows.h>
#include <dbt.h>

#include <atomic>
#include <cstdint>

#include "events/device_watch.h"
#include "platform/background.h"

// The class of the window a host thread gets in the default mode, and of
// the event thread's "Events" window.
constexpr const wchar_t *WINDOW_CLASS_NAME = L"ZRK";
constexpr const wchar_t *EVENTS_CLASS_NAME = L"ZRKEvents";

// The window that follows device changes for the current run (null
// between runs). Set by the sink that made it.
void setRunWindow(HWND window);
HWND runWindow();

// A window procedure's answer to WM_DEVICECHANGE, and to the reopen's
// timer (isReopenRetry): for the run's window only, takes the API lock
// (queued behind the host threads that hold or wait for it, giving up once
// the run ends) and runs the handler. Nothing when called from inside an
// export that holds the lock.
void handleDeviceChange(HWND window);
// The timer a handler that asked to run again gets on the run's window.
constexpr UINT_PTR REOPEN_TIMER_ID = 0x5A52;
inline bool isReopenRetry(UINT message, WPARAM wParam) { return message == WM_TIMER && wParam == REOPEN_TIMER_ID; }

HDEVNOTIFY registerForDeviceChanges(HWND window);

// Counts a window procedure call of the driver while it runs, so that the
// unload can tell when none is.
struct ProcedureCall {
  ProcedureCall();
  ~ProcedureCall();
  ProcedureCall(const ProcedureCall &) = delete;
  ProcedureCall &operator=(const ProcedureCall &) = delete;
};
// Procedure calls that their thread left without returning: an exception
// out of the host's callback (or a long jump), caught by the system or the
// host outside the procedure, unwound them without their end. They no
// longer run, and stop counting.
void forgetProcedureCalls(int n);

// A class left registered by an earlier load of the driver in this process
// keeps its old procedure: points the class, and the window, at this one.
void claimWindowProcedure(HWND window, WNDPROC procedure);

// The end of a run's window: destroyed when the caller owns it; otherwise
// (only its owner can destroy it) handed to the system's default procedure
// at once, so that nothing it receives reaches the driver any more, and
// asked to close on its own thread.
void retireWindow(HWND window);

// The event thread of a run: makes the "Events" window with `procedure`
// and dispatches its messages until it is stopped. With `poll`, it also
// runs poll(window) every 3 ms while devices are open (the cross-thread
// mode reads device 1 there). The window is published in the task's
// `published` field for as long as it exists.
struct EventThreadSetup {
  WNDPROC procedure;
  void (*poll)(HWND window);
};
// The started task, or null (after tracing why) when no window could be
// made. `setup` must outlive the task.
BackgroundTask *startEventThread(const EventThreadSetup &setup);
inline HWND eventThreadWindow(const BackgroundTask &task) { return static_cast<HWND>(task.published.load()); }
// What the "Events" window does with the messages the driver acts on in
// every mode; the cross-thread sink's procedure calls it too.
void eventsWindowMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
// The procedure of an "Events" window that only follows device changes
// (the queue mode's).
LRESULT CALLBACK deviceChangeWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);

// The unload: leaves no window of the process with a procedure in the
// driver and unregisters the classes; true when no procedure still ran by
// the deadline (a monotonicMs time).
bool teardownEventWindows(std::uint64_t deadline);
