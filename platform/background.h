// The run's threads (the queue mode's reader, the callback modes' driver
// thread or watcher, the event thread) as tasks: started, woken, stopped
// and waited for, bounded, by whoever ends the run.
//
// On Windows a task is work on a private thread pool rather than a bare
// CreateThread thread. The reason is unloading: the unload runs under the
// loader lock, and a bare thread that ends then waits for that lock, so
// the unload cannot wait for its handle. A pool callback instead signals an
// event once it has returned out of the driver's code
// (SetEventWhenCallbackReturns), which CLOSEPORT and the unload can wait
// for safely; the pool's own threads leave afterwards in system code. On
// Linux a task is a thread of its own, joined once it has ended, so that
// after CLOSEPORT (and so before a dlclose) none of them runs.
//
// A task belongs to one run. A task that could not be waited for (a host
// callback on it that does not return) is left to end on its own, and the
// next run takes a fresh record: the one left behind stays allocated, as
// its thread still points at it.
#pragma once

#include <atomic>
#include <cstdint>

#include "platform/platform.h"

struct BackgroundTask {
  TaskSystem system;
  void (*body)(BackgroundTask &) = nullptr;
  const char *name = "task";
  std::atomic<bool> running{false};
  std::atomic<bool> stop{false};
  std::atomic<std::uint32_t> threadId{0};
  // What the starter hands the body (it outlives the task), and what the
  // body makes known (the event thread's window).
  const void *context = nullptr;
  std::atomic<void *> published{nullptr};
};

// A new task record, or null when the system has no memory or events left.
BackgroundTask *newBackground(const char *name);
// Submits the task and returns once its body has begun to run, so that an
// unload never meets a callback that is queued but not started.
bool startBackground(BackgroundTask &task, void (*body)(BackgroundTask &), const void *context = nullptr);
// A resting body goes on (the wake event, and on Windows a message for a
// body that waits for messages).
void wakeBackground(BackgroundTask &task);
// The body rests until it is woken or stopped, at most ms milliseconds.
void restBackground(BackgroundTask &task, std::uint32_t ms = WAIT_FOREVER);
// Asks the body to return: sets `stop` and wakes it.
void stopBackground(BackgroundTask &task);
// Waits until the body has returned, handling (on Windows) messages sent to
// this thread meanwhile (the body may be waiting in a send to a window of
// this thread). True when it returned within the time.
bool waitBackground(BackgroundTask &task, std::uint32_t timeoutMs);
bool onBackgroundThread(const BackgroundTask &task);
// Stops the task and hands it to the list of ending tasks, which
// reapBackground waits for; null is ignored. Taken out of its run under
// the API lock, it is waited for outside it, as a host callback on the task
// may be waiting for that lock.
void retireBackground(BackgroundTask *task);
// Waits, until the deadline (a monotonicMs time), for the ending tasks to
// return, and releases those that did; a task that runs the caller's own
// thread (a callback that ended the run) is not waited for and is released
// by a later call. True when none is left.
bool reapBackground(std::uint64_t deadline);
// The unload: releases the pool (Windows) when no task was left running.
void closeBackgroundPool();

// Between the portable list of ending tasks (background.cpp) and each
// system's tasks: frees a task whose body has returned; whether a task was
// left unreleased (one that never returned, or more than the list holds).
void releaseBackground(BackgroundTask *task);
bool backgroundTasksLeft();
