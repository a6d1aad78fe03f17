#include "core/delivery_guard.h"

void createGuard(DeliveryGuard &guard) {
  guard.taken.store(0);
  guard.waiters.store(0);
  guard.alive.store(1);
}

// Wakes any waiter so that nothing sleeps on a guard that no longer exists.
void destroyGuard(DeliveryGuard &guard) {
  guard.alive.store(0);
  guard.taken.store(0);
  WakeByAddressAll(&guard.taken);
}

void takeGuard(DeliveryGuard &guard) {
  for (;;) {
    LONG expected = 0;
    if (guard.taken.compare_exchange_strong(expected, 1, std::memory_order_acquire)) return;
    if (!guard.alive.load()) return;
    guard.waiters.fetch_add(1);
    LONG busy = 1;
    if (guard.taken.load() == 1) WaitOnAddress(&guard.taken, &busy, sizeof busy, 50);
    guard.waiters.fetch_sub(1);
  }
}

void releaseGuard(DeliveryGuard &guard) {
  guard.taken.store(0, std::memory_order_release);
  if (guard.waiters.load() > 0) WakeByAddressSingle(&guard.taken);
}

bool guardTaken(const DeliveryGuard &guard) { return guard.taken.load(std::memory_order_acquire) != 0; }
