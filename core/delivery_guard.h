// The one-permit hand-over guard between the stream reader, which takes it
// before it fills the sample mailbox, and the window side, which releases
// it after the host callback has returned - on another thread, so this is
// a semaphore, not an owned mutex.
//
// Under Wine every kernel-object wait or release is a round trip to the
// Wine server (tens of microseconds), and the guard is taken once per
// sample. So the permit is an atomic: taking a free guard and releasing it
// without waiters cost a few instructions, and only a contended take sleeps
// in WaitOnAddress.
#pragma once

#include <windows.h>

#include <atomic>
#include <cstdint>

struct DeliveryGuard {
  std::atomic<LONG> taken{0};
  std::atomic<LONG> waiters{0};
  std::atomic<LONG> alive{0};
};

void createGuard(DeliveryGuard &guard);
void destroyGuard(DeliveryGuard &guard);
void takeGuard(DeliveryGuard &guard);
void releaseGuard(DeliveryGuard &guard);
bool guardTaken(const DeliveryGuard &guard);
