#include "core/api_lock.h"

#include <atomic>

#include "core/sysutil.h"

namespace {
SRWLOCK apiLock = SRWLOCK_INIT;
std::atomic<DWORD> apiOwner{0};
}  // namespace

void initApiLock() {
  InitializeSRWLock(&apiLock);
  apiOwner.store(0);
}

void lockApi() {
  AcquireSRWLockExclusive(&apiLock);
  apiOwner.store(GetCurrentThreadId());
}

void unlockApi() {
  apiOwner.store(0);
  ReleaseSRWLockExclusive(&apiLock);
}

bool apiLockedByThisThread() { return apiOwner.load() == GetCurrentThreadId(); }

bool tryLockApi() {
  if (!TryAcquireSRWLockExclusive(&apiLock)) return false;
  apiOwner.store(GetCurrentThreadId());
  return true;
}

bool lockApiBefore(std::uint64_t deadline) {
  while (!tryLockApi()) {
    if (monotonicMs() >= deadline) return false;
    sleepMs(1);
  }
  return true;
}
