// The run's threads on Linux: one thread per task, joined once its body
// has returned. CLOSEPORT joins them, so that after it (and before a
// dlclose) no thread of the driver runs.
#include "platform/background.h"

#include <pthread.h>

#include <cstring>
#include <new>

#include "platform/address_wait.h"
#include "platform/trace.h"

namespace {

void setWord(std::atomic<std::uint32_t> &word) {
  word.store(1);
  wakeAddressAll(&word);
}

// "zrk " and the task's name, cut to the 15 characters Linux keeps: a
// host (or a test) sees the driver's threads in ps and /proc.
void nameThread(const char *name) {
  char shown[16] = "zrk ";
  std::strncat(shown, name, sizeof shown - 5);
  pthread_setname_np(pthread_self(), shown);
}

void *runTask(void *context) {
  auto *task = static_cast<BackgroundTask *>(context);
  nameThread(task->name);
  task->threadId.store(currentThreadId());
  setWord(task->system.started);
  TRACE("%s starts", task->name);
  task->body(*task);
  TRACE("%s ends", task->name);
  task->threadId.store(0);
  setWord(task->system.done);
  return nullptr;
}

void waitForWord(std::atomic<std::uint32_t> &word, std::uint64_t deadline) {
  for (;;) {
    std::uint32_t seen = word.load();
    if (seen) return;
    const std::uint64_t now = monotonicMs();
    if (deadline != UINT64_MAX && now >= deadline) return;
    const auto slice = deadline == UINT64_MAX ? WAIT_FOREVER : static_cast<std::uint32_t>(deadline - now);
    waitOnAddress(&word, &seen, sizeof seen, slice);
  }
}

}  // namespace

void releaseBackground(BackgroundTask *task) {
  if (task->system.joinable) pthread_join(task->system.thread, nullptr);
  delete task;
}

BackgroundTask *newBackground(const char *name) {
  auto *task = new (std::nothrow) BackgroundTask;
  if (task) task->name = name;
  return task;
}

bool startBackground(BackgroundTask &task, void (*body)(BackgroundTask &), const void *context) {
  task.body = body;
  task.context = context;
  task.stop.store(false);
  task.running.store(true);
  if (pthread_create(&task.system.thread, nullptr, runTask, &task) != 0) {
    TRACE("%s: the thread could not be created", task.name);
    task.running.store(false);
    return false;
  }
  task.system.joinable = true;
  waitForWord(task.system.started, UINT64_MAX);
  return true;
}

void wakeBackground(BackgroundTask &task) {
  task.system.wake.fetch_add(1);
  wakeAddressAll(&task.system.wake);
}

void restBackground(BackgroundTask &task, std::uint32_t ms) {
  std::uint32_t seen = task.system.wake.load();
  if (task.stop.load()) return;
  waitOnAddress(&task.system.wake, &seen, sizeof seen, ms);
}

void stopBackground(BackgroundTask &task) {
  task.stop.store(true);
  wakeBackground(task);
}

bool waitBackground(BackgroundTask &task, std::uint32_t timeoutMs) {
  if (!task.running.load()) return true;
  waitForWord(task.system.done, monotonicMs() + timeoutMs);
  if (!task.system.done.load()) return false;
  task.running.store(false);
  return true;
}

bool onBackgroundThread(const BackgroundTask &task) { return task.threadId.load() == currentThreadId(); }

void closeBackgroundPool() {}
