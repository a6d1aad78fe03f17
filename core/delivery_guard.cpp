/*
 * Moves one atomic word through free, taken, published and claimed, then back to free. Claiming
 * and withdrawing both start from the published state by compare-and-exchange, so only one of them
 * can win a given sample.
 */
#include "core/delivery_guard.h"

#include "core/address_wait.h"

void createGuard(DeliveryGuard &guard) {
  guard.state.store(GUARD_FREE);
  guard.waiters.store(0);
  guard.alive.store(1);
}

// Wakes any waiter so that nothing sleeps on a guard that no longer exists.
void destroyGuard(DeliveryGuard &guard) {
  // Lowered before the wake, so a woken taker finds it zero on its next pass and gives up.
  guard.alive.store(0);
  guard.state.store(GUARD_FREE);
  wakeAddressAll(&guard.state);
}

bool takeGuard(DeliveryGuard &guard, const std::atomic<bool> &stop) {
  for (;;) {
    if (!guard.alive.load() || stop.load()) return false;
    LONG expected = GUARD_FREE;
    if (guard.state.compare_exchange_strong(expected, GUARD_TAKEN, std::memory_order_acquire)) return true;
    // The stop is looked at between the slices.
    guard.waiters.fetch_add(1);
    // The failed exchange left the state it saw in expected, and the wait sleeps only while the
    // word still holds that value. The 50 ms limit bounds how long a stop goes unnoticed.
    if (expected != GUARD_FREE) waitOnAddress(&guard.state, &expected, sizeof expected, 50);
    guard.waiters.fetch_sub(1);
  }
}

void publishGuard(DeliveryGuard &guard) { guard.state.store(GUARD_PUBLISHED, std::memory_order_release); }

bool claimGuard(DeliveryGuard &guard) {
  LONG expected = GUARD_PUBLISHED;
  return guard.state.compare_exchange_strong(expected, GUARD_CLAIMED, std::memory_order_acquire);
}

void releaseGuard(DeliveryGuard &guard) {
  guard.state.store(GUARD_FREE, std::memory_order_release);
  if (guard.waiters.load() > 0) wakeAddressOne(&guard.state);
}

bool withdrawGuard(DeliveryGuard &guard) {
  LONG expected = GUARD_PUBLISHED;
  if (!guard.state.compare_exchange_strong(expected, GUARD_FREE)) return false;
  if (guard.waiters.load() > 0) wakeAddressOne(&guard.state);
  return true;
}

bool guardPublished(const DeliveryGuard &guard) {
  return guard.state.load(std::memory_order_acquire) == GUARD_PUBLISHED;
}
