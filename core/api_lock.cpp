#include "core/api_lock.h"

#include <atomic>

#include "platform/address_wait.h"
#include "platform/platform.h"

namespace {

// One thread waiting for its turn. The record lives on the waiter's stack
// for as long as it is queued; the thread that hands the lock over sets
// `granted` and wakes it.
struct Waiter {
  std::atomic<std::uint32_t> granted{0};
  Waiter *next = nullptr;
};

// `queueGuard` is held only to look at or change the fields below, never
// while a thread waits for its turn or holds the API lock.
RwLock queueGuard = RW_LOCK_INIT;
bool held = false;
Waiter *first = nullptr;
Waiter *last = nullptr;

std::atomic<std::uint32_t> apiOwner{0};

// How often a waiter that may give up looks at its reason to.
constexpr std::uint32_t GIVE_UP_LOOK_MS = 5;

void append(Waiter &waiter) {
  if (last)
    last->next = &waiter;
  else
    first = &waiter;
  last = &waiter;
}

void unlink(Waiter &waiter) {
  Waiter *before = nullptr;
  for (Waiter *at = first; at && at != &waiter; at = at->next) before = at;
  (before ? before->next : first) = waiter.next;
  if (last == &waiter) last = before;
}

// The lock when it is free and nobody waits, else a place at the end of
// the queue. False: the caller was queued and waits.
bool takeOrQueue(Waiter &waiter) {
  lockExclusive(queueGuard);
  const bool taken = !held && !first;
  if (taken)
    held = true;
  else
    append(waiter);
  unlockExclusive(queueGuard);
  return taken;
}

// A waiter that gives up leaves the queue, unless the lock was handed to it
// meanwhile: then it is the owner after all.
bool leaveQueue(Waiter &waiter) {
  lockExclusive(queueGuard);
  const bool granted = waiter.granted.load(std::memory_order_acquire) != 0;
  if (!granted) unlink(waiter);
  unlockExclusive(queueGuard);
  return granted;
}

// Waits for the turn until the deadline (a monotonicMs time; UINT64_MAX:
// none) or until `keepWaiting` (when given) says no more.
bool awaitTurn(Waiter &waiter, std::uint64_t deadline, bool (*keepWaiting)(const void *), const void *context) {
  const std::uint32_t notGranted = 0;
  for (;;) {
    if (waiter.granted.load(std::memory_order_acquire)) return true;
    std::uint32_t ms = WAIT_FOREVER;
    if (deadline != UINT64_MAX) {
      const std::uint64_t now = monotonicMs();
      if (now >= deadline) return leaveQueue(waiter);
      const std::uint64_t left = deadline - now;
      ms = left < WAIT_FOREVER ? static_cast<std::uint32_t>(left) : WAIT_FOREVER - 1;
    }
    if (keepWaiting) {
      if (!keepWaiting(context)) return leaveQueue(waiter);
      if (ms > GIVE_UP_LOOK_MS) ms = GIVE_UP_LOOK_MS;
    }
    waitOnAddress(&waiter.granted, &notGranted, sizeof notGranted, ms);
  }
}

bool lockQueued(std::uint64_t deadline, bool (*keepWaiting)(const void *), const void *context) {
  Waiter waiter;
  if (!takeOrQueue(waiter) && !awaitTurn(waiter, deadline, keepWaiting, context)) return false;
  apiOwner.store(currentThreadId());
  return true;
}

}  // namespace

void initApiLock() {
  initLock(queueGuard);
  held = false;
  first = last = nullptr;
  apiOwner.store(0);
}

void lockApi() { lockQueued(UINT64_MAX, nullptr, nullptr); }

// The lock goes straight to the first waiter, so the thread that unlocks
// cannot take it again ahead of those that waited: a host thread that
// sends commands back to back lets every other thread have its turn.
void unlockApi() {
  apiOwner.store(0);
  lockExclusive(queueGuard);
  Waiter *next = first;
  if (next) {
    first = next->next;
    if (!first) last = nullptr;
    next->granted.store(1, std::memory_order_release);
  } else {
    held = false;
  }
  unlockExclusive(queueGuard);
  // The waiter may have seen its turn already and left: the wake only
  // names the word's address, and finds nobody asleep on it.
  if (next) wakeAddressOne(&next->granted);
}

bool apiLockedByThisThread() { return apiOwner.load() == currentThreadId(); }

bool lockApiBefore(std::uint64_t deadline) { return lockQueued(deadline, nullptr, nullptr); }

bool lockApiWhile(bool (*keepWaiting)(const void *), const void *context) {
  return lockQueued(UINT64_MAX, keepWaiting, context);
}
