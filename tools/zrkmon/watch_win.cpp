// The device watch on Windows (watch.h): a hidden top-level window that
// Windows tells of device changes, with a timer for the settling.
#include <windows.h>

#include "watch.h"

namespace zrkmon {

namespace {

constexpr const wchar_t *WATCH_CLASS = L"zrkmonDeviceWatch";
constexpr UINT_PTR POLL_TIMER = 1;

}  // namespace

// DeviceWatch names this struct as a friend, which lets the static callbacks reach its private
// members.
struct WatchWindow {
  static LRESULT CALLBACK proc(HWND window, UINT message, WPARAM wParam, LPARAM lParam);
  static void run(DeviceWatch *watch, HANDLE ready);
};

bool DeviceWatch::startThread() {
  HANDLE ready = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  thread_ = std::thread(&WatchWindow::run, this, ready);
  // Once this returns, window_ and error_ have been set by the thread and can be read here.
  WaitForSingleObject(ready, INFINITE);
  CloseHandle(ready);
  if (window_) return true;
  // Without a window run() returns at once; joining leaves thread_ not joinable, so a later stop()
  // does nothing.
  thread_.join();
  return false;
}

void DeviceWatch::stopThread() {
  // Only the thread that owns a window can destroy it, so the close is posted: DefWindowProcW
  // destroys the window, WM_DESTROY posts the quit message, and the loop in run() ends.
  PostMessageW(static_cast<HWND>(window_), WM_CLOSE, 0, 0);
  thread_.join();
}

// Windows announces device changes to top-level windows (never to
// message-only ones).
void WatchWindow::run(DeviceWatch *watch, HANDLE ready) {
  WNDCLASSW wc{};
  wc.lpfnWndProc = proc;
  wc.hInstance = GetModuleHandleW(nullptr);
  wc.lpszClassName = WATCH_CLASS;
  RegisterClassW(&wc);
  HWND window = CreateWindowExW(WS_EX_TOOLWINDOW, WATCH_CLASS, L"zrkmon device watch", 0, 0, 0, 0, 0, nullptr,
                                nullptr, wc.hInstance, nullptr);
  if (window)
    SetWindowLongPtrW(window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(watch));
  else
    watch->error_ = GetLastError();
  watch->window_ = window;
  SetEvent(ready);
  if (!window) return;
  MSG msg;
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) DispatchMessageW(&msg);
}

LRESULT CALLBACK WatchWindow::proc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  // Null for messages that arrive while CreateWindowExW is still running, before run() stores the
  // pointer.
  auto *self = reinterpret_cast<DeviceWatch *>(GetWindowLongPtrW(window, GWLP_USERDATA));
  switch (message) {
    case WM_DEVICECHANGE:
      // Notifications during a settling return false and only prolong the quiet time; the timer
      // already runs.
      if (self && self->noticeChange()) SetTimer(window, POLL_TIMER, DeviceWatch::POLL_MS, nullptr);
      return TRUE;
    case WM_TIMER:
      if (!self || wParam != POLL_TIMER) break;
      // Once settled, polling stops until the next device change.
      if (self->poll()) KillTimer(window, POLL_TIMER);
      return 0;
    case WM_DESTROY:
      PostQuitMessage(0);
      return 0;
  }
  return DefWindowProcW(window, message, wParam, lParam);
}

}  // namespace zrkmon
