/*
 * Pairs one exclusive lock with its holder's thread id, 0 when unheld, so a thread can ask whether
 * it is already inside.
 */
#include "core/api_lock.h"

#include <atomic>

#include "platform/platform.h"

namespace {
RwLock apiLock = RW_LOCK_INIT;
std::atomic<std::uint32_t> apiOwner{0};
}  // namespace

void initApiLock() {
  initLock(apiLock);
  apiOwner.store(0);
}

void lockApi() {
  lockExclusive(apiLock);
  apiOwner.store(currentThreadId());
}

void unlockApi() {
  // Cleared while the lock is still held; later it could wipe the next holder's id.
  apiOwner.store(0);
  unlockExclusive(apiLock);
}

bool apiLockedByThisThread() { return apiOwner.load() == currentThreadId(); }

bool tryLockApi() {
  if (!tryLockExclusive(apiLock)) return false;
  apiOwner.store(currentThreadId());
  return true;
}

bool lockApiBefore(std::uint64_t deadline) {
  while (!tryLockApi()) {
    if (monotonicMs() >= deadline) return false;
    sleepMs(1);
  }
  return true;
}
