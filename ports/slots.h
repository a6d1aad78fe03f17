// Device-slot leases. A handle in deviceHandles is only ever used inside a
// lease: a shared lock on its slot held for one D2XX call (or a short group
// of calls, never across a sleep, a window message or a host callback).
// Closing a slot takes the lock exclusively, so no handle is closed while
// the stream reader or a command exchange is inside a D2XX call on it, and
// no closed handle is ever passed to D2XX.
#pragma once

#include <cstdint>

#include "d2xx/d2xx.h"

void initSlots();

// The handle in a slot now (null when empty). Only for comparison: to use
// it, take a lease.
d2xx::FT_HANDLE slotHandle(int slot);

// Runs use(handle) under a shared lease when the slot holds a handle (and,
// when `expected` is given, exactly that handle). Returns whether it ran.
template <class Use>
bool withSlot(int slot, Use &&use, d2xx::FT_HANDLE expected = nullptr);

// Counts the times the slot's receive queue started afresh: each store,
// close and purge (under the slot's lock held exclusively, so never while a
// lease reads the queue). Bytes kept from a read continue the queue only
// while the count is the one read in the same lease; D2XX may hand back a
// closed handle's value at the next open, so the handle cannot tell.
std::uint32_t slotQueueGeneration(int slot);
// FT_Purge of the slot's queues, if it holds a handle.
void purgeSlot(int slot, ULONG mask);

// Stores a freshly opened and configured handle in an empty slot.
void storeSlot(int slot, d2xx::FT_HANDLE handle);
// Closes the slot's handle, if any, and empties the slot.
void closeSlot(int slot);
// FT_Close for a handle of this driver, tried a second time if it fails.
void closeDeviceHandle(d2xx::FT_HANDLE handle);
// Empties the slot without a lock or a D2XX call, for process exit, when
// the system has ended the other threads perhaps inside a lease or inside
// D2XX itself, and closes what the process leaves open.
void forgetSlotAtExit(int slot);

// --- implementation ---
#include "core/state.h"

extern RwLock slotLocks[DEVICE_SLOTS];

inline d2xx::FT_HANDLE handleFromSlotValue(std::uint64_t value) {
  return reinterpret_cast<d2xx::FT_HANDLE>(static_cast<std::uintptr_t>(value));
}

template <class Use>
bool withSlot(int slot, Use &&use, d2xx::FT_HANDLE expected) {
  lockShared(slotLocks[slot]);
  d2xx::FT_HANDLE handle = handleFromSlotValue(g.run.deviceHandles[slot].load());
  const bool usable = handle && (!expected || handle == expected);
  if (usable) use(handle);
  unlockShared(slotLocks[slot]);
  return usable;
}
