// The one-permit hand-over guard between the stream reader and the window
// side, for one sample at a time. The reader takes the guard, fills the
// sample mailbox, publishes it and sends the window its message; the window
// procedure claims the published sample, runs the host callback and
// releases the guard - on another thread, so this is a small state word,
// not an owned mutex.
//
// The claim is a step of its own because the reader's send has a time
// limit (so that an unload never waits on a host thread that does not
// dispatch): a message not received in time may be dropped unhandled and
// sent again, and a late copy must not deliver the sample twice. Exactly
// one procedure claims each published sample.
//
// Under Wine every kernel-object wait or release is a round trip to the
// Wine server (tens of microseconds), and the guard is taken once per
// sample. So the state is an atomic: taking a free guard and releasing it
// without waiters cost a few instructions, and only a contended take sleeps
// (waitOnAddress: the system's WaitOnAddress where Windows has it).
#pragma once

#include <windows.h>

#include <atomic>
#include <cstdint>

enum : LONG { GUARD_FREE = 0, GUARD_TAKEN = 1, GUARD_PUBLISHED = 2, GUARD_CLAIMED = 3 };

struct DeliveryGuard {
  std::atomic<LONG> state{GUARD_FREE};
  std::atomic<LONG> waiters{0};
  std::atomic<LONG> alive{0};
};

void createGuard(DeliveryGuard &guard);
void destroyGuard(DeliveryGuard &guard);
// Waits until the guard is free and takes it. False, with nothing taken,
// once `stop` is set or the guard is destroyed.
bool takeGuard(DeliveryGuard &guard, const std::atomic<bool> &stop);
// The taker has filled the mailbox: a window procedure may claim it now.
void publishGuard(DeliveryGuard &guard);
// The window side: true when this call claimed the published sample, and
// must then release the guard.
bool claimGuard(DeliveryGuard &guard);
void releaseGuard(DeliveryGuard &guard);
// The taker takes back a published sample that no procedure claimed (the
// window is gone, or the stop came first); true when it did.
bool withdrawGuard(DeliveryGuard &guard);
bool guardPublished(const DeliveryGuard &guard);
