#include <windows.h>

#include <atomic>

#include "core/api_lock.h"
#include "core/background.h"
#include "core/state.h"
#include "core/sysutil.h"
#include "events/events.h"

namespace {

constexpr const wchar_t *EVENTS_CLASS_NAME = L"ZRKEvents";
constexpr int EVENTS_CLIENT_SIZE = 100;

// Which thread owns the current window, and whether it is the event
// thread's "Events" window.
std::atomic<DWORD> windowOwner{0};
std::atomic<bool> windowIsEventThreads{false};

BackgroundTask eventTask;
std::atomic<DWORD> eventThreadId{0};
std::atomic<bool> eventThreadFailed{false};

// Windows replaced by a newer one but perhaps not yet destroyed by their
// owning thread; the unload detaches them from the driver's code too.
constexpr int MAX_RETIRED = 8;
std::atomic<HWND> retiredWindows[MAX_RETIRED];

// Window procedure calls under way, so the unload can tell when none is.
std::atomic<int> proceduresRunning{0};

// What a device change runs, handed in by the start-up.
std::atomic<DeviceChangeHandler> deviceChangeHandler{nullptr};

WNDPROC systemDefaultProc() {
  return reinterpret_cast<WNDPROC>(
      reinterpret_cast<void *>(GetProcAddress(GetModuleHandleW(L"user32.dll"), "DefWindowProcW")));
}

void handleSampleMessage() {
  const SampleCallback callback = g.hostCallback.load();
  if (!g.stopRequested.load() && callback) callback(g.sampleChannel.load(), g.sampleValue.load());
  releaseGuard(g.deliveryGuard);
}

// Runs on the window's thread. A host thread may hold the API lock for up
// to a few seconds of command exchanges; the reopen waits for it but gives
// up at a stop, so an unload never waits for a thread stuck here.
void handleDeviceChange(HWND window) {
  if (g.stopRequested.load() || window != eventWindowHandle()) return;
  if (apiLockedByThisThread()) return;
  while (!tryLockApi()) {
    if (g.stopRequested.load()) return;
    sleepMs(1);
  }
  const DeviceChangeHandler handler = deviceChangeHandler.load();
  if (!g.stopRequested.load() && handler) handler();
  unlockApi();
}

LRESULT CALLBACK eventWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  proceduresRunning.fetch_add(1);
  if (message == WM_DEVICECHANGE)
    handleDeviceChange(window);
  else if (message == SAMPLE_MESSAGE)
    handleSampleMessage();
  const LRESULT result = DefWindowProcW(window, message, wParam, lParam);
  proceduresRunning.fetch_sub(1);
  return result;
}

// The "Events" window does not act on arrivals and complete removals: the
// broadcast DBT_DEVNODES_CHANGED that follows each of them is enough.
void eventThreadHook(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_DEVICECHANGE) {
    if (wParam != DBT_DEVICEARRIVAL && wParam != DBT_DEVICEREMOVECOMPLETE) handleDeviceChange(window);
  } else if (message == SAMPLE_MESSAGE) {
    handleSampleMessage();
  } else if (message == WM_GETMINMAXINFO) {
    // The system's smallest captioned window is wider than the 100 x 100
    // client area this window is made with.
    reinterpret_cast<MINMAXINFO *>(lParam)->ptMinTrackSize = POINT{1, 1};
  }
}

LRESULT CALLBACK eventsWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  proceduresRunning.fetch_add(1);
  eventThreadHook(window, message, wParam, lParam);
  const LRESULT result = DefWindowProcW(window, message, wParam, lParam);
  proceduresRunning.fetch_sub(1);
  return result;
}

void appendDecimal(wchar_t *out, DWORD value) {
  wchar_t digits[16];
  int n = 0;
  do {
    digits[n++] = static_cast<wchar_t>(L'0' + value % 10);
    value /= 10;
  } while (value);
  while (*out) ++out;
  while (n) *out++ = digits[--n];
  *out = 0;
}

// A class left registered by an earlier load of the driver in this process
// keeps its old procedure; point it, and the new window, at this one.
void claimWindowProcedure(HWND window, WNDPROC procedure) {
  if (reinterpret_cast<WNDPROC>(GetWindowLongPtrW(window, GWLP_WNDPROC)) == procedure) return;
  SetClassLongPtrW(window, GCLP_WNDPROC, reinterpret_cast<LONG_PTR>(procedure));
  SetWindowLongPtrW(window, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(procedure));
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

HWND createCallerThreadWindow(DWORD threadId) {
  WNDCLASSW windowClass{};
  windowClass.lpfnWndProc = eventWindowProc;
  windowClass.hInstance = g.moduleHandle;
  windowClass.lpszClassName = g.windowClassName;
  RegisterClassW(&windowClass);

  wchar_t title[32] = {};
  lstrcpyW(title, g.windowClassName);
  appendDecimal(title, threadId);
  HWND window = CreateWindowExW(WS_EX_TOOLWINDOW, g.windowClassName, title, 0, CW_USEDEFAULT, CW_USEDEFAULT,
                                CW_USEDEFAULT, CW_USEDEFAULT, nullptr, nullptr, g.moduleHandle, nullptr);
  if (window) claimWindowProcedure(window, eventWindowProc);
  windowOwner.store(threadId);
  windowIsEventThreads.store(false);
  g.eventWindow.store(static_cast<std::int32_t>(reinterpret_cast<std::uintptr_t>(window)));
  if (window) g.deviceNotification.store(registerForDeviceChanges(window));
  return window;
}

// An older window is closed on its own thread (a window can only be
// destroyed by its owner); until then it still handles what was sent to it.
void retireWindow(HWND window, DWORD owner, HDEVNOTIFY notification) {
  if (notification) UnregisterDeviceNotification(notification);
  if (owner == GetCurrentThreadId()) {
    DestroyWindow(window);
    return;
  }
  for (auto &slot : retiredWindows) {
    HWND empty = nullptr;
    if (slot.compare_exchange_strong(empty, window)) break;
  }
  PostMessageW(window, WM_CLOSE, 0, 0);
}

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

void eventThreadLoop() {
  WNDCLASSW windowClass{};
  windowClass.lpfnWndProc = eventsWindowProc;
  windowClass.hInstance = g.moduleHandle;
  windowClass.lpszClassName = EVENTS_CLASS_NAME;
  RegisterClassW(&windowClass);
  RECT frame{0, 0, EVENTS_CLIENT_SIZE, EVENTS_CLIENT_SIZE};
  AdjustWindowRectEx(&frame, WS_CAPTION, FALSE, 0);
  HWND window = CreateWindowExW(0, EVENTS_CLASS_NAME, L"Events", WS_CAPTION, 0, 0, frame.right - frame.left,
                                frame.bottom - frame.top, nullptr, nullptr, g.moduleHandle, nullptr);
  if (!window) {
    UnregisterClassW(EVENTS_CLASS_NAME, g.moduleHandle);
    eventThreadFailed.store(true);
    return;
  }
  claimWindowProcedure(window, eventsWindowProc);
  fitClientArea(window);
  eventThreadId.store(GetCurrentThreadId());
  windowOwner.store(GetCurrentThreadId());
  windowIsEventThreads.store(true);
  g.eventWindow.store(static_cast<std::int32_t>(reinterpret_cast<std::uintptr_t>(window)));

  // Sent messages (every sample, the device-change broadcasts) are handled
  // inside GetMessageW; it returns only for posted ones, among them the
  // wake-up the unload posts.
  while (!g.stopRequested.load()) {
    sleepMs(1);
    MSG message;
    const BOOL got = GetMessageW(&message, nullptr, 0, 0);
    if (got == 0 || got == -1) break;
    TranslateMessage(&message);
    DispatchMessageW(&message);
  }
  eventThreadId.store(0);
  std::int32_t mine = static_cast<std::int32_t>(reinterpret_cast<std::uintptr_t>(window));
  g.eventWindow.compare_exchange_strong(mine, 0);
  DestroyWindow(window);
  UnregisterClassW(EVENTS_CLASS_NAME, g.moduleHandle);
}

HWND startEventThread() {
  eventThreadFailed.store(false);
  if (!startBackground(eventTask, eventThreadLoop, "event thread")) return nullptr;
  // The event thread publishes its window; look for it every 100 ms (the
  // wait ends at once when the thread reports).
  for (;;) {
    if (HWND window = eventWindowHandle(); window && windowIsEventThreads.load()) return window;
    if (eventThreadFailed.load()) return nullptr;
    WaitForSingleObject(eventTask.done, 100);
  }
}

bool currentWindowReusable(HWND window) {
  if (!window || !IsWindow(window)) return false;
  if (eventThreadDelivery()) return windowIsEventThreads.load() && eventTask.running.load();
  return !windowIsEventThreads.load() && windowOwner.load() == GetCurrentThreadId();
}

}  // namespace

bool startEventWindow(DeviceChangeHandler onDeviceChange) {
  deviceChangeHandler.store(onDeviceChange);
  HWND previous = eventWindowHandle();
  if (!currentWindowReusable(previous)) {
    const DWORD previousOwner = windowOwner.load();
    const HDEVNOTIFY previousNotification = g.deviceNotification.exchange(nullptr);
    HWND window = nullptr;
    if (eventThreadDelivery()) {
      g.eventWindow.store(0);
      window = startEventThread();
    } else {
      window = createCallerThreadWindow(GetCurrentThreadId());
    }
    if (previous && IsWindow(previous)) retireWindow(previous, previousOwner, previousNotification);
    if (!window) {
      showErrorBox(L"Cannot create window!", L"ZarnikXX");
      return false;
    }
  }
  return true;
}

void wakeEventThread() {
  if (const DWORD thread = eventThreadId.load()) PostThreadMessageW(thread, WM_NULL, 0, 0);
}

bool waitEventThread(unsigned timeoutMs) { return waitBackground(eventTask, timeoutMs); }

void closeEventThread() { closeBackground(eventTask); }

// Leaves no window of the process with a procedure in the driver: the
// caller-thread window is destroyed when this thread owns it; otherwise it
// and its class are handed to the system's default procedure and asked to
// close on their own thread. A later load then claims the class again.
void teardownEventWindows() {
  const WNDPROC fallback = systemDefaultProc();
  auto detach = [&](HWND window) {
    if (!window || !IsWindow(window)) return;
    SetClassLongPtrW(window, GCLP_WNDPROC, reinterpret_cast<LONG_PTR>(fallback));
    SetWindowLongPtrW(window, GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(fallback));
    PostMessageW(window, WM_CLOSE, 0, 0);
  };
  HWND window = eventWindowHandle();
  if (window && IsWindow(window)) {
    if (windowOwner.load() == GetCurrentThreadId())
      DestroyWindow(window);
    else
      detach(window);
  }
  for (auto &slot : retiredWindows) detach(slot.exchange(nullptr));
  UnregisterClassW(g.windowClassName, g.moduleHandle);
  // A procedure entered just before its window was detached is let finish.
  const std::uint64_t deadline = monotonicMs() + 2000;
  while (proceduresRunning.load() > 0 && monotonicMs() < deadline) {
    MSG message;
    PeekMessageW(&message, nullptr, 0, 0, PM_NOREMOVE | PM_QS_SENDMESSAGE);
    sleepMs(1);
  }
}
