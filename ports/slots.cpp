#include "ports/slots.h"

SRWLOCK slotLocks[DEVICE_SLOTS];

void initSlots() {
  for (SRWLOCK &lock : slotLocks) InitializeSRWLock(&lock);
}

d2xx::FT_HANDLE slotHandle(int slot) { return handleFromSlotValue(g.deviceHandles[slot].load()); }

void storeSlot(int slot, d2xx::FT_HANDLE handle) {
  AcquireSRWLockExclusive(&slotLocks[slot]);
  g.deviceHandles[slot].store(reinterpret_cast<std::uintptr_t>(handle));
  ReleaseSRWLockExclusive(&slotLocks[slot]);
}

namespace {
// The caller holds the slot's lock exclusively.
void closeHeldSlot(int slot) {
  d2xx::FT_HANDLE handle = handleFromSlotValue(g.deviceHandles[slot].load());
  if (handle) d2xx::FT_Close(handle);
  g.deviceHandles[slot].store(0);
}
}  // namespace

void closeSlot(int slot) {
  AcquireSRWLockExclusive(&slotLocks[slot]);
  closeHeldSlot(slot);
  ReleaseSRWLockExclusive(&slotLocks[slot]);
}

void closeSlotAtExit(int slot) {
  if (!TryAcquireSRWLockExclusive(&slotLocks[slot])) {
    g.deviceHandles[slot].store(0);
    return;
  }
  closeHeldSlot(slot);
  ReleaseSRWLockExclusive(&slotLocks[slot]);
}
