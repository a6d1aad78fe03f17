#include <windows.h>

#include <atomic>

#include "core/api_lock.h"
#include "core/background.h"
#include "core/state.h"
#include "core/sysutil.h"
#include "core/trace.h"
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
// Set by the event thread once its window is published, or once it knows
// it cannot make one.
HANDLE eventWindowReady = nullptr;

// Window procedure calls under way, so the unload can tell when none is.
std::atomic<int> proceduresRunning{0};

// Where the window side is with the sample it claimed: deciding whether the
// callback may run (a few instructions), or running it, and on which
// thread. At most one sample is claimed at a time.
enum : int { CALLBACK_IDLE, CALLBACK_DECIDING, CALLBACK_RUNNING };
std::atomic<int> callbackPhase{CALLBACK_IDLE};
std::atomic<DWORD> callbackThread{0};
std::atomic<bool> callbackOnDriverThread{false};

// How long CLOSEPORT and INITIALISE(NULL) wait for a callback on the
// driver's thread to return.
constexpr unsigned CALLBACK_RETURN_MS = 1000;

// What a device change runs, and what reads the stream, handed in by the
// start-up.
std::atomic<DeviceChangeHandler> deviceChangeHandler{nullptr};
std::atomic<StreamPoll> streamPoll{nullptr};

// How often the event thread reads device 1 in the cross-thread mode: the
// period of the reader (at the line rate some 280 bytes, 46 frames).
constexpr DWORD POLL_MS = 3;

void pollOnThisThread(HWND window) {
  if (const StreamPoll poll = streamPoll.load()) poll(window);
}

WNDPROC systemDefaultProc() {
  return reinterpret_cast<WNDPROC>(
      reinterpret_cast<void *>(GetProcAddress(GetModuleHandleW(L"user32.dll"), "DefWindowProcW")));
}

// A sample goes to the host only while its delivery session is the
// current one: a message sent before CLOSEPORT, and handled after it, is
// dropped. The phase is set before the look, so that CLOSEPORT, which ends
// the session and then reads the phase, either is seen by the look or sees
// it (both are sequentially consistent) and waits it out.
void handleSampleMessage(bool onDriverThread, LPARAM mailbox) {
  if (!claimGuard(g.deliveryGuard)) return;  // a copy of a message whose sample was delivered
  const SampleMail mail = *reinterpret_cast<const SampleMail *>(mailbox);
  callbackPhase.store(CALLBACK_DECIDING);
  const SampleCallback callback = g.hostCallback.load();
  const bool current = mail.session == g.deliverySession.load() && g.portsOpen.load() && !g.stopRequested.load();
  if (callback && current) {
    callbackThread.store(GetCurrentThreadId());
    callbackOnDriverThread.store(onDriverThread);
    callbackPhase.store(CALLBACK_RUNNING);
    callback(mail.channel, mail.value);
  }
  callbackPhase.store(CALLBACK_IDLE);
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

// The default mode's wake-up: this thread reads device 1 now (the poll
// also lets the watcher post the next wake-up, and reads nothing for a
// window a later start-up retired).
void handleStreamWake(HWND window) {
  if (!g.stopRequested.load()) pollOnThisThread(window);
}

LRESULT CALLBACK eventWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  proceduresRunning.fetch_add(1);
  if (message == WM_DEVICECHANGE)
    handleDeviceChange(window);
  else if (message == SAMPLE_MESSAGE)
    handleSampleMessage(false, lParam);
  else if (message == STREAM_WAKE_MESSAGE)
    handleStreamWake(window);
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
    handleSampleMessage(true, lParam);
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
  windowClass.lpszClassName = WINDOW_CLASS_NAME;
  RegisterClassW(&windowClass);

  wchar_t title[32] = {};
  lstrcpyW(title, WINDOW_CLASS_NAME);
  appendDecimal(title, threadId);
  HWND window = CreateWindowExW(WS_EX_TOOLWINDOW, WINDOW_CLASS_NAME, title, 0, CW_USEDEFAULT, CW_USEDEFAULT,
                                CW_USEDEFAULT, CW_USEDEFAULT, nullptr, nullptr, g.moduleHandle, nullptr);
  if (window)
    claimWindowProcedure(window, eventWindowProc);
  else
    TRACE("CreateWindowExW of the \"ZRK\" window failed: error %lu", GetLastError());
  windowOwner.store(threadId);
  windowIsEventThreads.store(false);
  g.eventWindow.store(window);
  if (window) g.deviceNotification.store(registerForDeviceChanges(window));
  return window;
}

// An older window is closed on its own thread (a window can only be
// destroyed by its owner); until then it still handles what was sent to it,
// and the unload finds it by its class.
void retireWindow(HWND window, DWORD owner, HDEVNOTIFY notification) {
  if (notification) UnregisterDeviceNotification(notification);
  if (owner == GetCurrentThreadId())
    DestroyWindow(window);
  else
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
    TRACE("CreateWindowExW of the \"Events\" window failed: error %lu", GetLastError());
    UnregisterClassW(EVENTS_CLASS_NAME, g.moduleHandle);
    eventThreadFailed.store(true);
    SetEvent(eventWindowReady);
    return;
  }
  claimWindowProcedure(window, eventsWindowProc);
  fitClientArea(window);
  eventThreadId.store(GetCurrentThreadId());
  windowOwner.store(GetCurrentThreadId());
  windowIsEventThreads.store(true);
  g.eventWindow.store(window);
  SetEvent(eventWindowReady);

  // The thread waits for messages at most until the next poll is due:
  // sent ones (the device-change broadcasts) are handled inside the wait
  // and the peeks, posted ones (among them the wake-up the unload posts)
  // are dispatched. In the cross-thread mode it reads device 1 every
  // POLL_MS and sends each sample to its own window, a direct call; a poll
  // that took longer (a slow callback) is followed by the next at once.
  std::uint64_t nextPoll = monotonicMs();
  bool quit = false;
  while (!quit && !g.stopRequested.load()) {
    // Without open devices, or in another mode, only messages wake the
    // thread: a start-up posts it one.
    const bool reads = g.runMode.load() == DELIVER_CROSS_THREAD && g.portsOpen.load();
    const std::uint64_t now = monotonicMs();
    if (!reads)
      MsgWaitForMultipleObjectsEx(0, nullptr, INFINITE, QS_ALLINPUT, MWMO_INPUTAVAILABLE);
    else if (now < nextPoll)
      MsgWaitForMultipleObjectsEx(0, nullptr, static_cast<DWORD>(nextPoll - now), QS_ALLINPUT, MWMO_INPUTAVAILABLE);
    MSG message;
    while (!quit && PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
      if (message.message == WM_QUIT) {
        quit = true;
        break;
      }
      TranslateMessage(&message);
      DispatchMessageW(&message);
    }
    if (monotonicMs() < nextPoll) continue;
    nextPoll = monotonicMs() + POLL_MS;
    if (g.runMode.load() == DELIVER_CROSS_THREAD && !g.stopRequested.load()) pollOnThisThread(window);
  }
  eventThreadId.store(0);
  HWND mine = window;
  g.eventWindow.compare_exchange_strong(mine, nullptr);
  DestroyWindow(window);
  UnregisterClassW(EVENTS_CLASS_NAME, g.moduleHandle);
}

HWND startEventThread() {
  eventThreadFailed.store(false);
  if (!eventWindowReady) eventWindowReady = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  if (!eventWindowReady) return nullptr;
  ResetEvent(eventWindowReady);
  if (!startBackground(eventTask, eventThreadLoop, "event thread")) return nullptr;
  // The wait ends as soon as the thread has published its window or has
  // ended; the 100 ms slices only bound a look that a wake-up missed.
  const HANDLE ends[] = {eventWindowReady, eventTask.done};
  for (;;) {
    if (HWND window = eventWindowHandle(); window && windowIsEventThreads.load()) return window;
    if (eventThreadFailed.load()) return nullptr;
    WaitForMultipleObjects(2, ends, FALSE, 100);
  }
}

bool currentWindowReusable(HWND window) {
  if (!window || !IsWindow(window)) return false;
  if (eventThreadDelivery()) return windowIsEventThreads.load() && eventTask.running.load();
  return !windowIsEventThreads.load() && windowOwner.load() == GetCurrentThreadId();
}

}  // namespace

bool startEventWindow(DeviceChangeHandler onDeviceChange, StreamPoll poll) {
  // No window or thread is started once the unload has begun.
  if (g.stopRequested.load()) return false;
  deviceChangeHandler.store(onDeviceChange);
  streamPoll.store(poll);
  HWND previous = eventWindowHandle();
  if (!currentWindowReusable(previous)) {
    const DWORD previousOwner = windowOwner.load();
    const HDEVNOTIFY previousNotification = g.deviceNotification.exchange(nullptr);
    HWND window = nullptr;
    if (eventThreadDelivery()) {
      g.eventWindow.store(nullptr);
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
  // A reused event thread may rest without devices: it reads again now.
  wakeEventThread();
  return true;
}

void wakeEventThread() {
  if (const DWORD thread = eventThreadId.load()) PostThreadMessageW(thread, WM_NULL, 0, 0);
}

bool waitEventThread(unsigned timeoutMs) { return waitBackground(eventTask, timeoutMs); }

void closeEventThread() {
  closeBackground(eventTask);
  if (eventWindowReady && !eventTask.running.load()) {
    CloseHandle(eventWindowReady);
    eventWindowReady = nullptr;
  }
}

namespace {

bool isDriverWindow(HWND window) {
  wchar_t name[16] = {};
  GetClassNameW(window, name, 16);
  return lstrcmpW(name, WINDOW_CLASS_NAME) == 0 || lstrcmpW(name, EVENTS_CLASS_NAME) == 0;
}

// Every window of the driver's classes in this process: the current one
// and those that later start-ups retired and that their thread has not
// closed yet (one per thread that ever called OPENPORT).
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

// Leaves no window of the process with a procedure in the driver: the
// windows this thread owns are destroyed; the others, and their classes,
// are handed to the system's default procedure and asked to close on their
// own thread. A later load then claims the classes again.
bool teardownEventWindows(std::uint64_t deadline) {
  EnumWindows(detachDriverWindow, reinterpret_cast<LPARAM>(systemDefaultProc()));
  UnregisterClassW(WINDOW_CLASS_NAME, g.moduleHandle);
  // A procedure entered just before its window was detached is let finish.
  while (proceduresRunning.load() > 0 && monotonicMs() < deadline) {
    MSG message;
    PeekMessageW(&message, nullptr, 0, 0, PM_NOREMOVE | PM_QS_SENDMESSAGE);
    sleepMs(1);
  }
  return proceduresRunning.load() == 0;
}

void waitOutCallbacks() {
  const DWORD self = GetCurrentThreadId();
  const std::uint64_t deadline = monotonicMs() + CALLBACK_RETURN_MS;
  for (;;) {
    const int phase = callbackPhase.load();
    if (phase == CALLBACK_IDLE) return;
    // A callback on a host thread may finish on its own: waiting for it
    // would hang a host that runs its callbacks on this very thread.
    if (phase == CALLBACK_RUNNING && (!callbackOnDriverThread.load() || callbackThread.load() == self)) return;
    if (monotonicMs() >= deadline) return;
    sleepMs(phase == CALLBACK_DECIDING ? 0 : 1);
  }
}
