// Long-running driver threads (the stream reader and the event thread) run
// as work on a private thread pool rather than as bare CreateThread threads.
// The reason is unloading: the unload runs under the loader lock, and a
// bare thread that ends then waits for that lock, so the unload cannot wait
// for its handle. A pool callback instead signals an event once it has
// returned out of the driver's code (SetEventWhenCallbackReturns), which
// the unload can wait for safely; the pool's own threads leave afterwards
// in system code.
#pragma once

#include <windows.h>

#include <atomic>

struct BackgroundTask {
  PTP_WORK work = nullptr;
  HANDLE started = nullptr;
  HANDLE done = nullptr;
  void (*body)() = nullptr;
  const char *name = "task";
  std::atomic<bool> running{false};
};

// Submits the task and returns once its body has begun to run, so that an
// unload never meets a callback that is queued but not started.
bool startBackground(BackgroundTask &task, void (*body)(), const char *name);
// Waits until the body has returned, handling messages sent to this thread
// meanwhile (the body may be waiting in a send to a window of this thread).
// True when it returned within the time.
bool waitBackground(BackgroundTask &task, DWORD timeoutMs);
// Releases the task's pool objects once it has ended; a task that is still
// running is left as it is.
void closeBackground(BackgroundTask &task);
// Releases the pool once every task is closed.
void closeBackgroundPool();
