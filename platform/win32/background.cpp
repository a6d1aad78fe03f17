/*
 * Runs background tasks on a private thread pool that is made with the first task and shared by
 * those after it. A task is built with its events and work object, submitted, and known to be
 * running before startBackground returns. Stopping is cooperative: a flag is set and the body is
 * woken to notice it. waitBackground then waits for the end within a time limit, and
 * releaseBackground without one.
 */
#include "platform/background.h"

#include <windows.h>

#include <new>

#include "platform/trace.h"

namespace {

PTP_POOL pool = nullptr;
TP_CALLBACK_ENVIRON environment;

bool ensurePool() {
  if (pool) return true;
  pool = CreateThreadpool(nullptr);
  if (!pool) return false;
  // A run has at most two tasks; those of an earlier run may still be
  // ending.
  SetThreadpoolThreadMaximum(pool, 8);
  InitializeThreadpoolEnvironment(&environment);
  SetThreadpoolCallbackPool(&environment, pool);
  SetThreadpoolCallbackRunsLong(&environment);
  return true;
}

VOID CALLBACK runTask(PTP_CALLBACK_INSTANCE instance, PVOID context, PTP_WORK) {
  auto *task = static_cast<BackgroundTask *>(context);
  // The pool sets done only after this callback has returned, so whoever sees it knows that
  // runTask no longer executes.
  SetEventWhenCallbackReturns(instance, task->system.done);
  task->threadId.store(GetCurrentThreadId());
  // Set after threadId is stored, so startBackground cannot return before the id was published.
  SetEvent(task->system.started);
  TRACE("%s starts", task->name);
  task->body(*task);
  TRACE("%s ends", task->name);
  task->threadId.store(0);
}

void closeTaskHandles(BackgroundTask &task) {
  if (task.system.work) CloseThreadpoolWork(task.system.work);
  for (HANDLE h : {task.system.started, task.system.done, task.system.wake})
    if (h) CloseHandle(h);
  task.system.work = nullptr;
  task.system.started = task.system.done = task.system.wake = nullptr;
}

}  // namespace

void releaseBackground(BackgroundTask *task) {
  // TRUE cancels a callback not yet begun and waits for a running one; called from the task's own
  // body, this would wait for itself.
  WaitForThreadpoolWorkCallbacks(task->system.work, TRUE);
  closeTaskHandles(*task);
  delete task;
}

BackgroundTask *newBackground(const char *name) {
  if (!ensurePool()) return nullptr;
  auto *task = new (std::nothrow) BackgroundTask;
  if (!task) return nullptr;
  task->name = name;
  task->system.started = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  // Manual-reset, so done stays set for later waits; wake resets itself, and one set before a rest
  // ends that rest at once.
  task->system.done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  task->system.wake = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  task->system.work = CreateThreadpoolWork(runTask, task, &environment);
  if (task->system.started && task->system.done && task->system.wake && task->system.work) return task;
  closeTaskHandles(*task);
  delete task;
  return nullptr;
}

bool startBackground(BackgroundTask &task, void (*body)(BackgroundTask &), const void *context) {
  task.body = body;
  task.context = context;
  task.stop.store(false);
  task.running.store(true);
  SubmitThreadpoolWork(task.system.work);
  WaitForSingleObject(task.system.started, INFINITE);
  return true;
}

void wakeBackground(BackgroundTask &task) {
  SetEvent(task.system.wake);
  // The posted message also ends a message wait in the body, which the event alone would not.
  if (const DWORD thread = task.threadId.load()) PostThreadMessageW(thread, WM_NULL, 0, 0);
}

void restBackground(BackgroundTask &task, std::uint32_t ms) { WaitForSingleObject(task.system.wake, ms); }

void stopBackground(BackgroundTask &task) {
  task.stop.store(true);
  wakeBackground(task);
}

bool waitBackground(BackgroundTask &task, std::uint32_t timeoutMs) {
  if (!task.running.load()) return true;
  const std::uint64_t deadline = monotonicMs() + timeoutMs;
  for (;;) {
    const std::uint64_t now = monotonicMs();
    const DWORD slice = now >= deadline ? 0 : static_cast<DWORD>(deadline - now);
    // Wakes for sent messages too: a body blocked in SendMessage to this thread would otherwise
    // never finish. With a 500 ms timeout, a message after 200 ms leaves a slice of 300.
    const DWORD woke = MsgWaitForMultipleObjects(1, &task.system.done, FALSE, slice, QS_SENDMESSAGE);
    if (woke == WAIT_OBJECT_0) break;
    if (woke != WAIT_OBJECT_0 + 1) return false;
    MSG message;
    // Peeking delivers the sent messages; posted ones stay queued for the host.
    PeekMessageW(&message, nullptr, 0, 0, PM_NOREMOVE | PM_QS_SENDMESSAGE);
  }
  task.running.store(false);
  return true;
}

bool onBackgroundThread(const BackgroundTask &task) { return task.threadId.load() == GetCurrentThreadId(); }

// Should a task never return (a host callback on it that does not), the
// pool is left alone: waiting for it inside the unload could hang the host
// for good.
void closeBackgroundPool() {
  if (!pool || backgroundTasksLeft()) return;
  CloseThreadpool(pool);
  pool = nullptr;
}
