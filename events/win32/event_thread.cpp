// The run's event thread: the "Events" window and its message loop.
#include <windows.h>

#include "platform/background.h"
#include "core/state.h"
#include "platform/platform.h"
#include "platform/trace.h"
#include "events/win32/events.h"
#include "stream/reader.h"

namespace {

constexpr int EVENTS_CLIENT_SIZE = 100;

// The frame a window manager adds varies; size the window so that its
// client area is exactly 100 x 100 whatever it added.
void fitClientArea(HWND window) {
  RECT outer{}, client{};
  GetWindowRect(window, &outer);
  GetClientRect(window, &client);
  const int width = (outer.right - outer.left) - client.right + EVENTS_CLIENT_SIZE;
  const int height = (outer.bottom - outer.top) - client.bottom + EVENTS_CLIENT_SIZE;
  SetWindowPos(window, nullptr, 0, 0, width, height, SWP_NOZORDER | SWP_NOACTIVATE);
}

HWND createEventsWindow(WNDPROC procedure) {
  WNDCLASSW windowClass{};
  windowClass.lpfnWndProc = procedure;
  windowClass.hInstance = g.moduleHandle;
  windowClass.lpszClassName = EVENTS_CLASS_NAME;
  RegisterClassW(&windowClass);
  RECT frame{0, 0, EVENTS_CLIENT_SIZE, EVENTS_CLIENT_SIZE};
  AdjustWindowRectEx(&frame, WS_CAPTION, FALSE, 0);
  HWND window = CreateWindowExW(0, EVENTS_CLASS_NAME, L"Events", WS_CAPTION, 0, 0, frame.right - frame.left,
                                frame.bottom - frame.top, nullptr, nullptr, g.moduleHandle, nullptr);
  if (!window) {
    TRACE("CreateWindowExW of the \"Events\" window failed: error %lu", GetLastError());
    return nullptr;
  }
  claimWindowProcedure(window, procedure);
  fitClientArea(window);
  return window;
}

bool running(const BackgroundTask &task) { return !task.stop.load() && !g.stopRequested.load(); }

void dispatchMessages(const BackgroundTask &task) {
  MSG message;
  while (running(task) && PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
}

// Sent messages (the device-change broadcasts) are handled inside the
// waits and the peeks, posted ones are dispatched. Without a poll, or
// without open devices, only messages wake the thread: a reopen runs on
// this very thread, and the run's end posts it one.
//
// With a poll the thread reads device 1 at the reader's period
// (streamPollIntervalMs); a poll that took longer (a slow callback) is
// followed by the next at once. Under Wine a wait that watches the message
// queue is a round trip to the wine server, a plain sleep is not: so
// between polls the thread sleeps, and waits on its queue only every
// MESSAGE_LOOK_MS (a sent message waits that long at most; the run's end
// is seen at the next poll through the task's stop). A silent device's
// period is as long, so that each of its rests is one wait on the queue.
constexpr DWORD MESSAGE_LOOK_MS = STREAM_IDLE_POLL_MS;

void dispatchUntilStopped(BackgroundTask &task, HWND window, void (*poll)(HWND)) {
  std::uint64_t nextPoll = monotonicMs();
  std::uint64_t nextLook = nextPoll;
  while (running(task)) {
    if (!poll || !devicesOpen(g.run)) {
      MsgWaitForMultipleObjectsEx(0, nullptr, INFINITE, QS_ALLINPUT, MWMO_INPUTAVAILABLE);
      dispatchMessages(task);
      continue;
    }
    const std::uint64_t now = monotonicMs();
    if (now >= nextPoll) {
      poll(window);
      nextPoll = now + streamPollIntervalMs(streamedLink());
      continue;
    }
    const auto rest = static_cast<DWORD>(nextPoll - now);
    if (now >= nextLook) {
      nextLook = now + MESSAGE_LOOK_MS;
      if (MsgWaitForMultipleObjectsEx(0, nullptr, rest, QS_ALLINPUT, MWMO_INPUTAVAILABLE) != WAIT_TIMEOUT)
        dispatchMessages(task);
      continue;
    }
    sleepMs(rest);
  }
}

void eventThreadBody(BackgroundTask &task) {
  const auto &setup = *static_cast<const EventThreadSetup *>(task.context);
  HWND window = createEventsWindow(setup.procedure);
  task.published.store(window);
  SetEvent(task.system.wake);
  if (!window) return;
  dispatchUntilStopped(task, window, setup.poll);
  task.published.store(nullptr);
  DestroyWindow(window);
  // Fails while another run's "Events" window exists; the unload
  // unregisters the class in the end.
  UnregisterClassW(EVENTS_CLASS_NAME, g.moduleHandle);
}

}  // namespace

BackgroundTask *startEventThread(const EventThreadSetup &setup) {
  BackgroundTask *task = newBackground("event thread");
  if (!task) return nullptr;
  startBackground(*task, eventThreadBody, &setup);
  // The body signals `wake` once its window exists or has failed.
  WaitForSingleObject(task->system.wake, INFINITE);
  if (eventThreadWindow(*task)) return task;
  waitBackground(*task, INFINITE);
  retireBackground(task);
  reapBackground(monotonicMs());
  return nullptr;
}

// The "Events" window does not act on arrivals and complete removals: the
// broadcast DBT_DEVNODES_CHANGED that follows each of them is enough.
void eventsWindowMessage(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_DEVICECHANGE) {
    if (wParam != DBT_DEVICEARRIVAL && wParam != DBT_DEVICEREMOVECOMPLETE) handleDeviceChange(window);
  } else if (isReopenRetry(message, wParam)) {
    handleDeviceChange(window);
  } else if (message == WM_GETMINMAXINFO) {
    // The system's smallest captioned window is wider than the 100 x 100
    // client area this window is made with.
    reinterpret_cast<MINMAXINFO *>(lParam)->ptMinTrackSize = POINT{1, 1};
  }
}

LRESULT CALLBACK deviceChangeWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  ProcedureCall call;
  eventsWindowMessage(window, message, wParam, lParam);
  return DefWindowProcW(window, message, wParam, lParam);
}
