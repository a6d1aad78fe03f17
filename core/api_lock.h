// Serialises the exports that talk to devices (OPENPORT, CLOSEPORT and the
// command exports) with the reopen that a device change runs on the run's
// window thread (Windows) or driver thread (Linux). Without it a host
// command could write to a handle that the reopen is just replacing, or two
// scans could fill the table at once.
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

// Takes the lock only if it is free.
bool tryLockApi();
// Takes the lock if it comes free before the deadline (a monotonicMs time).
bool lockApiBefore(std::uint64_t deadline);
