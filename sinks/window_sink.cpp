// The window sinks: each sample goes to the host's callback as a
// SAMPLE_MESSAGE that the thread owning the window sends to it, after
// reading it from device 1 itself. A send to the sender's own window is a
// direct call of its procedure (0.3 us under Wine); a send to another
// thread's window costs some 365 us under Wine and two context switches on
// Windows, which would cap delivery far below the line rate.
//
//   default mode       a "ZRK" window of the host's thread that called
//                      OPENPORT. That thread runs the driver only while it
//                      dispatches, so the run's watcher thread looks at
//                      device 1's queue every 3 ms (4 ms after a wake-up)
//                      and posts the window one STREAM_WAKE_MESSAGE when a
//                      read's worth waits (never more than one outstanding,
//                      and none until the host's loop has had its turn
//                      after the last); the procedure reads and delivers,
//                      for at most WAKE_BUDGET_US.
//   cross-thread mode  the "Events" window of the run's event thread, which
//                      reads device 1 every 3 ms between its messages.
//
// Both windows also follow device changes for the run.
#include <windows.h>

#include <atomic>
#include <cstdint>
#include <cstring>

#include "platform/address_wait.h"
#include "platform/background.h"
#include "core/state.h"
#include "platform/platform.h"
#include "platform/trace.h"
#include "events/win32/events.h"
#include "ports/slots.h"
#include "sinks/sinks.h"
#include "sinks/callback_sink.h"
#include "stream/reader.h"

namespace {

// ----------------------------------------------------------------- the hand-over guard

// The one-permit hand-over guard between the poll that read a sample and
// the window procedure that delivers it. The poll takes the guard, fills
// the mailbox, publishes it and sends the window its message; the
// procedure claims the published sample, runs the host callback and
// releases the guard. The claim is a step of its own so that exactly one
// procedure call delivers each published sample, whatever copies of a
// message reach the window (a host that re-sends or re-dispatches), and a
// sample that no procedure claimed is taken back by the poll.
//
// Under Wine every kernel-object wait or release is a round trip to the
// wine server (tens of microseconds), and the guard is taken once per
// sample. So the state is an atomic: taking a free guard and releasing it
// without waiters cost a few instructions, and only a contended take sleeps
// (waitOnAddress: the system's WaitOnAddress where Windows has it).
enum : LONG { GUARD_FREE = 0, GUARD_TAKEN = 1, GUARD_PUBLISHED = 2, GUARD_CLAIMED = 3 };

struct DeliveryGuard {
  std::atomic<LONG> state{GUARD_FREE};
  std::atomic<LONG> waiters{0};
};

void resetGuard(DeliveryGuard &guard) {
  guard.state.store(GUARD_FREE);
  wakeAddressAll(&guard.state);
}

// Waits until the guard is free and takes it. False, with nothing taken,
// once the run's sink has ended.
bool takeGuard(DeliveryGuard &guard) {
  for (;;) {
    if (!sinkStarted(g.run)) return false;
    LONG expected = GUARD_FREE;
    if (guard.state.compare_exchange_strong(expected, GUARD_TAKEN, std::memory_order_acquire)) return true;
    // The stop is looked at between the slices.
    guard.waiters.fetch_add(1);
    if (expected != GUARD_FREE) waitOnAddress(&guard.state, &expected, sizeof expected, 50);
    guard.waiters.fetch_sub(1);
  }
}

void publishGuard(DeliveryGuard &guard) { guard.state.store(GUARD_PUBLISHED, std::memory_order_release); }

// The window side: true when this call claimed the published sample, and
// must then release the guard.
bool claimGuard(DeliveryGuard &guard) {
  LONG expected = GUARD_PUBLISHED;
  return guard.state.compare_exchange_strong(expected, GUARD_CLAIMED, std::memory_order_acquire);
}

void releaseGuard(DeliveryGuard &guard) {
  guard.state.store(GUARD_FREE, std::memory_order_release);
  if (guard.waiters.load() > 0) wakeAddressOne(&guard.state);
}

// The poll takes back a published sample that no procedure claimed.
void withdrawGuard(DeliveryGuard &guard) {
  LONG expected = GUARD_PUBLISHED;
  if (guard.state.compare_exchange_strong(expected, GUARD_FREE) && guard.waiters.load() > 0) wakeAddressOne(&guard.state);
}

// ----------------------------------------------------------------- the run's window

// Sent to the delivering window for each sample by the window's own thread.
// lParam points to the mailbox below; the delivery guard lets only the
// procedure call that claims the published sample read it.
constexpr UINT SAMPLE_MESSAGE = WM_USER + 800;  // 0x720
// Posted by the default mode's watcher when device 1's queue holds a
// read's worth of bytes; at most one is outstanding.
constexpr UINT STREAM_WAKE_MESSAGE = WM_USER + 801;  // 0x721

// One decoded, scaled sample on its way to the callback, with the delivery
// session it was read in. It lives as long as the driver, so even a copy
// of a message handled late reads a sample. One drain at a time fills it.
struct SampleMail {
  std::uint32_t session;
  std::int32_t channel;
  float value;
};
SampleMail mailbox;
DeliveryGuard handOver;

// The run's delivering window; its thread (g.run.windowThread) is the
// watcher (default mode) or the event thread (cross-thread mode).
std::atomic<HWND> sinkWindow{nullptr};
HDEVNOTIFY notification = nullptr;
// The default mode's wake-up posted and not yet done with by the window.
std::atomic<bool> wakePending{false};

// When the window last took the wake-up under way (0: not yet), and when
// the last one was done with.
std::atomic<std::uint64_t> wakeTakenMs{0};
std::atomic<std::uint64_t> wakeDoneMs{0};

// ----------------------------------------------------------------- where a thread is

// Where a frame of a thread lies on its stack, to tell later whether the
// thread has left it. A thread that runs at or above the mark, on the same
// stack (a fiber has one of its own), is no longer inside that frame: an
// exception or a long jump unwound it. One that runs below the mark may
// still be inside it (a callback that dispatches messages).
struct StackMark {
  std::atomic<DWORD> thread{0};
  std::atomic<const void *> stack{nullptr};
  std::atomic<std::uintptr_t> at{0};
};

// The top of the running stack, NT_TIB.StackBase in the thread's block.
const void *stackBase() {
  const void *base;
#if defined(_WIN64)
  __asm__("movq %%gs:8, %0" : "=r"(base));
#else
  __asm__("movl %%fs:4, %0" : "=r"(base));
#endif
  return base;
}

// `local`: an object of the calling frame, in memory.
void setMark(StackMark &mark, const void *local) {
  mark.stack.store(stackBase(), std::memory_order_relaxed);
  mark.at.store(reinterpret_cast<std::uintptr_t>(local), std::memory_order_relaxed);
  mark.thread.store(GetCurrentThreadId());
}

bool markLeft(const StackMark &mark, const void *local) {
  return mark.thread.load() == GetCurrentThreadId() && mark.stack.load(std::memory_order_relaxed) == stackBase() &&
         mark.at.load(std::memory_order_relaxed) <= reinterpret_cast<std::uintptr_t>(local);
}

// Where the window side is with the sample it claimed: deciding whether the
// callback may run (a few instructions), or running it, on which thread and
// where. At most one sample is claimed at a time.
enum : int { CALLBACK_IDLE, CALLBACK_DECIDING, CALLBACK_RUNNING };
std::atomic<int> callbackPhase{CALLBACK_IDLE};
StackMark callbackMark;
std::atomic<bool> callbackOnDriverThread{false};

// A drain of the backlog (below) under way on the window's thread.
std::atomic<bool> draining{false};

// ----------------------------------------------------------------- the backlog

// The samples of the last read that have not reached the host yet, oldest
// first, read in one delivery session. A read lands here whole and is
// delivered from here, so that the read is over before any callback runs;
// the next read comes once the backlog is empty, and until then further
// samples wait in D2XX's queue. In the default mode a wake-up delivers for
// at most WAKE_BUDGET_US: the host's own loop then gets its turn even when
// its callback is slower than the line. Only the window's thread touches
// it; the watcher asks whether it holds samples.
zrk::Sample backlog[STREAM_POLL_MAX_SAMPLES];
std::size_t backlogNext = 0;
std::size_t backlogEnd = 0;
std::uint32_t backlogSession = 0;
std::atomic<bool> backlogWaiting{false};

void clearBacklog() {
  backlogNext = backlogEnd = 0;
  backlogWaiting.store(false);
}

// A wake-up's share of the host's thread: the host's loop runs its other
// work between wake-ups, at least every 50 ms whatever the callback costs.
constexpr std::uint64_t WAKE_BUDGET_US = 20000;

// ----------------------------------------------------------------- delivery

// A callback that raised (a C++ exception, a structured exception such as
// an access violation) or jumped out, and was caught outside it, never came
// back: by the system at the send of its sample (Wine, and Windows at a
// callback from the kernel), or by the host around its DispatchMessageW.
// The hand-over it claimed, its phase and the window procedure call around
// it then stay taken, and delivery would wait for them for good. Its own
// thread tells, once it runs at or above where the callback ran (`local`:
// an object of the caller's frame), and releases them; its sample is lost.
// `outsideDrains`: the caller is inside no drain, so a drain marked under
// way was left along with the callback, and so was the default mode's
// wake-up procedure around it.
void recoverLeftCallback(const void *local, bool outsideDrains) {
  if (callbackPhase.load() != CALLBACK_RUNNING || !markLeft(callbackMark, local)) return;
  TRACE("the callback did not return (an exception or a jump left it): its sample is lost");
  int procedures = 1;
  if (outsideDrains && draining.exchange(false) && g.run.mode.load() != DELIVER_CROSS_THREAD) ++procedures;
  callbackMark.thread.store(0);
  callbackPhase.store(CALLBACK_IDLE);
  releaseGuard(handOver);
  forgetProcedureCalls(procedures);
}

// A sample goes to the host only while its delivery session is the
// current one: a message sent before CLOSEPORT, and handled after it, is
// dropped. The phase is set before the look, so that CLOSEPORT, which ends
// the session and then reads the phase, either is seen by the look or sees
// it (both are sequentially consistent) and waits it out.
void handleSampleMessage(LPARAM address) {
  if (!claimGuard(handOver)) return;  // a copy of a message whose sample was delivered
  const SampleMail mail = *reinterpret_cast<const SampleMail *>(address);
  callbackPhase.store(CALLBACK_DECIDING);
  const SampleCallback callback = g.hostCallback.load();
  const bool current = mail.session == g.run.deliverySession.load() && devicesOpen(g.run) &&
                       !g.stopRequested.load();
  if (callback && current) {
    setMark(callbackMark, &mail);
    callbackOnDriverThread.store(g.run.mode.load() == DELIVER_CROSS_THREAD);
    callbackPhase.store(CALLBACK_RUNNING);
    callback(mail.channel, mail.value);
  }
  callbackPhase.store(CALLBACK_IDLE);
  releaseGuard(handOver);
}

// The window is the sending thread's own, so the send is a direct call of
// its procedure; it fails only when the window is gone (a callback that
// ended the run destroyed it). A sample no procedure claimed is taken
// back, or the next one would wait for it. Once the send is back, the
// callback it made is over, whether or not it returned.
void deliverSample(HWND window, std::uint32_t session, const zrk::Sample &sample) {
  if (!takeGuard(handOver)) return;
  mailbox = SampleMail{session, sample.channel, sample.value};
  publishGuard(handOver);
  DWORD_PTR result = 0;
  SendMessageTimeoutW(window, SAMPLE_MESSAGE, reinterpret_cast<WPARAM>(g.hostCallback.load()),
                      reinterpret_cast<LPARAM>(&mailbox), SMTO_NORMAL, 100, &result);
  recoverLeftCallback(&result, false);
  withdrawGuard(handOver);
}

bool runGoesOn(HWND window) { return window == sinkWindow.load() && sinkStarted(g.run); }

// The sink of a poll: the backlog is empty whenever a poll runs.
void collectSamples(const ReadFrames &read, void *) {
  std::memcpy(backlog, read.samples, read.n * sizeof *read.samples);
  backlogNext = 0;
  backlogEnd = read.n;
  backlogSession = read.session;
  backlogWaiting.store(read.n > 0);
}

// The backlog's samples in order, each taken off before its callback runs
// (a callback that never returns costs its own sample and no other), until
// it is empty or the deadline (0: none) has passed.
void drainBacklog(HWND window, std::uint64_t deadlineUs) {
  while (backlogNext < backlogEnd && runGoesOn(window)) {
    const zrk::Sample sample = backlog[backlogNext++];
    if (g.hostCallback.load() && devicesOpen(g.run)) deliverSample(window, backlogSession, sample);
    if (deadlineUs && monotonicMicros() >= deadlineUs) break;
  }
  if (backlogNext >= backlogEnd) backlogWaiting.store(false);
}

// On the window's thread, at a wake-up or a poll of the run's window: the
// samples still waiting from the last read, then, once they are all
// delivered and time is left, the next read and its samples. With a budget,
// for about that long. One drain at a time: a callback that dispatches
// messages lets a wake-up in, which must neither read nor deliver, or its
// samples would overtake those still to come. False for such a wake-up.
bool deliverForWindow(HWND window, std::uint64_t budgetUs) {
  if (!runGoesOn(window)) return true;
  const std::uint64_t began = monotonicMicros();
  recoverLeftCallback(&began, true);
  if (draining.exchange(true)) return false;
  const std::uint64_t deadline = budgetUs ? began + budgetUs : 0;
  drainBacklog(window, deadline);
  if (!backlogWaiting.load() && (!deadline || monotonicMicros() < deadline)) {
    pollStream(streamedLink(), SampleSink{collectSamples, nullptr});
    drainBacklog(window, deadline);
  }
  draining.store(false);
  return true;
}

// The cross-thread mode's poll, between the event thread's messages.
void pollForWindow(HWND window) { deliverForWindow(window, 0); }

// ----------------------------------------------------------------- default mode

// The default mode's wake-up: this thread delivers now, for at most
// WAKE_BUDGET_US. The watcher posts no other while this one is handled
// (its read's samples delivered), nor right after: a wake-up posted during
// a delivery would be in the host's queue as soon as the dispatch returns,
// its PeekMessage loop would never find the queue empty, and the host's
// own work (painting a window) would not run again.
void handleStreamWake(HWND window) {
  wakeTakenMs.store(monotonicMs() | 1);
  if (!deliverForWindow(window, WAKE_BUDGET_US)) return;  // inside a callback's own message loop
  wakeDoneMs.store(monotonicMs());
  wakeTakenMs.store(0);
  wakePending.store(false);
}

LRESULT CALLBACK callerWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  ProcedureCall call;
  if (message == WM_DEVICECHANGE || isReopenRetry(message, wParam))
    handleDeviceChange(window);
  else if (message == SAMPLE_MESSAGE)
    handleSampleMessage(lParam);
  else if (message == STREAM_WAKE_MESSAGE)
    handleStreamWake(window);
  return DefWindowProcW(window, message, wParam, lParam);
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

// Titled "ZRK" and the thread's id, so that a host (or a test) can find it.
HWND createCallerThreadWindow() {
  WNDCLASSW windowClass{};
  windowClass.lpfnWndProc = callerWindowProc;
  windowClass.hInstance = g.moduleHandle;
  windowClass.lpszClassName = WINDOW_CLASS_NAME;
  RegisterClassW(&windowClass);

  wchar_t title[32] = {};
  lstrcpyW(title, WINDOW_CLASS_NAME);
  appendDecimal(title, GetCurrentThreadId());
  HWND window = CreateWindowExW(WS_EX_TOOLWINDOW, WINDOW_CLASS_NAME, title, 0, CW_USEDEFAULT, CW_USEDEFAULT,
                                CW_USEDEFAULT, CW_USEDEFAULT, nullptr, nullptr, g.moduleHandle, nullptr);
  if (window)
    claimWindowProcedure(window, callerWindowProc);
  else
    TRACE("CreateWindowExW of the \"ZRK\" window failed: error %lu", GetLastError());
  return window;
}

// How long the host's loop has after a wake-up was done with before the
// next is posted: its PeekMessage finds its queue empty, and it runs its
// other work.
constexpr std::uint64_t HOST_TURN_MS = 2;
// A wake-up taken this long ago and not done with: its callback still
// runs, or it never returned (an exception or a jump out of it, caught by
// the host outside its DispatchMessageW). Another wake-up is posted, once,
// so that the window's thread finds out which and delivers again.
constexpr std::uint64_t WAKE_RETRY_MS = 500;

// One look at device 1's queue, and a wake-up for the window's thread when
// a delivery there would find something to deliver.
// True when it posted one.
bool watchOnce() {
  const HWND window = sinkWindow.load();
  if (!window) return false;
  const std::uint64_t now = monotonicMs();
  if (wakePending.load()) {
    const std::uint64_t taken = wakeTakenMs.load();
    if (!taken || now < taken + WAKE_RETRY_MS) return false;
    wakeTakenMs.store(0);
  } else {
    if (now < wakeDoneMs.load() + HOST_TURN_MS) return false;
    if (!backlogWaiting.load() && !streamWaiting(streamedLink())) return false;
    wakePending.store(true);
  }
  if (PostMessageW(window, STREAM_WAKE_MESSAGE, 0, 0)) return true;
  wakePending.store(false);
  return false;
}

// Under Wine each wake-up of the host's thread costs five round trips to
// the wine server (the post, and the host's GetMessageW finding it, then
// finding nothing, and waiting again), some 150 us of CPU in all: a third
// of the CPU per sample at the line rate. So the look after a wake-up
// comes WAKE_SPACING_MS later, a quarter fewer wake-ups with a stream at
// the line rate, whose frames then wait at most about 5 ms; a slow stream,
// whose reads wait for more than 50 bytes, is still looked at every
// STREAM_POLL_MS until they do.
constexpr DWORD WAKE_SPACING_MS = STREAM_POLL_MS + 1;

// Without device 1 (a reopen found none) the watcher rests until a reopen
// or the run's end wakes it.
void watcherBody(BackgroundTask &task) {
  while (!task.stop.load() && !g.stopRequested.load()) {
    if (!linkHandle(streamedLink())) {
      restBackground(task);
      continue;
    }
    const bool woke = watchOnce();
    const DWORD period = woke ? WAKE_SPACING_MS : streamPollIntervalMs(streamedLink());
    waitForNextLook(task, period, period);
  }
}

bool startCallerThreadSink() {
  HWND window = createCallerThreadWindow();
  if (!window) return false;
  notification = registerForDeviceChanges(window);
  sinkWindow.store(window);
  setRunWindow(window);
  BackgroundTask *thread = g.run.windowThread = newBackground("queue watcher");
  if (!thread) {
    TRACE("the queue watcher could not be started");
    return false;
  }
  startBackground(*thread, watcherBody);
  return true;
}

// ----------------------------------------------------------------- cross-thread mode

LRESULT CALLBACK crossThreadWindowProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  ProcedureCall call;
  if (message == SAMPLE_MESSAGE)
    handleSampleMessage(lParam);
  else
    eventsWindowMessage(window, message, wParam, lParam);
  return DefWindowProcW(window, message, wParam, lParam);
}

const EventThreadSetup CROSS_THREAD_SETUP{crossThreadWindowProc, pollForWindow};

bool startCrossThreadSink() {
  BackgroundTask *thread = g.run.windowThread = startEventThread(CROSS_THREAD_SETUP);
  if (!thread) return false;
  sinkWindow.store(eventThreadWindow(*thread));
  setRunWindow(sinkWindow.load());
  return true;
}

}  // namespace

bool startCallbackSink(bool crossThreadMode) {
  resetGuard(handOver);
  // A callback of an ended run that still runs on a host thread leaves its
  // drain there; it delivers nothing more, as its window is not this run's.
  draining.store(false);
  clearBacklog();
  wakePending.store(false);
  wakeTakenMs.store(0);
  wakeDoneMs.store(0);
  const bool started = crossThreadMode ? startCrossThreadSink() : startCallerThreadSink();
  if (!started && !sinkWindow.load()) showErrorBox(L"Cannot create window!", L"ZarnikXX");
  return started;
}

// The event thread destroys its own window as it leaves; a host thread's
// window is destroyed here when this is its thread, and otherwise detached
// from the driver and closed by its thread.
void endCallbackSink() {
  setRunWindow(nullptr);
  const HWND window = sinkWindow.exchange(nullptr);
  if (notification) UnregisterDeviceNotification(notification);
  notification = nullptr;
  retireBackground(g.run.windowThread);
  g.run.windowThread = nullptr;
  if (g.run.mode.load() != DELIVER_CROSS_THREAD) retireWindow(window);
}

void wakeCallbackSink() {
  if (g.run.windowThread) wakeBackground(*g.run.windowThread);
}

void waitOutCallbackSink() {
  const DWORD self = GetCurrentThreadId();
  const std::uint64_t deadline = monotonicMs() + CALLBACK_RETURN_MS;
  // A callback of this thread that never returned is not waited for.
  recoverLeftCallback(&deadline, true);
  for (;;) {
    const int phase = callbackPhase.load();
    if (phase == CALLBACK_IDLE) return;
    // A callback on a host thread may finish on its own: waiting for it
    // would hang a host that runs its callbacks on this very thread.
    if (phase == CALLBACK_RUNNING && (!callbackOnDriverThread.load() || callbackMark.thread.load() == self)) return;
    if (monotonicMs() >= deadline) return;
    sleepMs(phase == CALLBACK_DECIDING ? 0 : 1);
  }
}
