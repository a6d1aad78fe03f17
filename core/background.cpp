/*
 * Runs long-lived task bodies on a private thread pool created at the first start. Each task
 * carries two events: started, set just before the body runs, and done, set once the callback has
 * returned. The running flag is raised at submission and lowered by a successful wait, so the
 * order is start, wait, close, then close the pool.
 */
#include "core/background.h"

#include "core/sysutil.h"
#include "core/trace.h"

namespace {

PTP_POOL pool = nullptr;
TP_CALLBACK_ENVIRON environment;
// Set when a task did not end in time: its pool objects are left alone, as
// waiting for them inside the unload could hang the host for good.
bool abandoned = false;

bool ensurePool() {
  if (pool) return true;
  pool = CreateThreadpool(nullptr);
  if (!pool) return false;
  // One thread per task: the reader and the event thread never return
  // until the driver unloads.
  SetThreadpoolThreadMaximum(pool, 4);
  InitializeThreadpoolEnvironment(&environment);
  SetThreadpoolCallbackPool(&environment, pool);
  SetThreadpoolCallbackRunsLong(&environment);
  return true;
}

VOID CALLBACK runTask(PTP_CALLBACK_INSTANCE instance, PVOID context, PTP_WORK) {
  auto *task = static_cast<BackgroundTask *>(context);
  // Registered before the body runs, but the system sets the event only after this callback has
  // returned.
  SetEventWhenCallbackReturns(instance, task->done);
  SetEvent(task->started);
  TRACE("%s starts", task->name);
  task->body();
  TRACE("%s ends", task->name);
}

}  // namespace

bool startBackground(BackgroundTask &task, void (*body)(), const char *name) {
  if (!ensurePool()) return false;
  if (!task.started) task.started = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  if (!task.done) task.done = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  if (!task.work) task.work = CreateThreadpoolWork(runTask, &task, &environment);
  if (!task.started || !task.done || !task.work) return false;
  task.body = body;
  task.name = name;
  // The done event is manual-reset, so a previous run would leave it set and end the next wait at
  // once.
  ResetEvent(task.done);
  task.running.store(true);
  SubmitThreadpoolWork(task.work);
  WaitForSingleObject(task.started, INFINITE);
  return true;
}

bool waitBackground(BackgroundTask &task, DWORD timeoutMs) {
  if (!task.running.load()) return true;
  const std::uint64_t deadline = monotonicMs() + timeoutMs;
  for (;;) {
    const std::uint64_t now = monotonicMs();
    // Measured against a fixed deadline, so handled messages do not extend the wait: with 500 ms
    // allowed and a message at 200, the next slice is 300.
    const DWORD slice = now >= deadline ? 0 : static_cast<DWORD>(deadline - now);
    const DWORD woke = MsgWaitForMultipleObjects(1, &task.done, FALSE, slice, QS_SENDMESSAGE);
    if (woke == WAIT_OBJECT_0) break;
    if (woke != WAIT_OBJECT_0 + 1) return false;
    MSG message;
    // Nothing is removed from the queue; the call is made because peeking delivers pending sent
    // messages to their window procedures.
    PeekMessageW(&message, nullptr, 0, 0, PM_NOREMOVE | PM_QS_SENDMESSAGE);
  }
  task.running.store(false);
  return true;
}

void closeBackground(BackgroundTask &task) {
  // Still set even for a body that has ended, unless waitBackground has seen it end.
  if (task.running.load()) {
    abandoned = true;
    return;
  }
  if (task.work) {
    WaitForThreadpoolWorkCallbacks(task.work, TRUE);
    CloseThreadpoolWork(task.work);
  }
  if (task.started) CloseHandle(task.started);
  if (task.done) CloseHandle(task.done);
  task.work = nullptr;
  task.started = task.done = nullptr;
}

void closeBackgroundPool() {
  if (!pool || abandoned) return;
  CloseThreadpool(pool);
  pool = nullptr;
}
