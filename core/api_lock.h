// Serialises the exports that talk to devices (OPENPORT, CLOSEPORT and the
// command exports) with the reopen that a device change runs on the run's
// window thread (Windows) or driver thread (Linux). Without it a host
// command could write to a handle that the reopen is just replacing, or two
// scans could fill the table at once.
//
// The lock is fair: threads get it in the order they asked for it, each
// handing it to the next when it is done. A host thread that sends
// commands back to back therefore lets every other thread, and a reopen
// after a device change, have its turn after at most one command.
#pragma once

#include <cstdint>

void initApiLock();
void lockApi();
void unlockApi();
// True when the calling thread holds the lock (a window procedure reached
// from inside an export must not take it again).
bool apiLockedByThisThread();

struct ApiLock {
  ApiLock() { lockApi(); }
  ~ApiLock() { unlockApi(); }
  ApiLock(const ApiLock &) = delete;
  ApiLock &operator=(const ApiLock &) = delete;
};

// Takes the lock if the caller's turn comes before the deadline (a
// monotonicMs time); false, and out of the queue, when it did not.
bool lockApiBefore(std::uint64_t deadline);
// Takes the lock in turn, unless keepWaiting(context), looked at every few
// milliseconds while the caller waits, turns false first (false then).
bool lockApiWhile(bool (*keepWaiting)(const void *), const void *context);
