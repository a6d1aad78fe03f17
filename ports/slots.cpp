#include "ports/slots.h"

RwLock slotLocks[DEVICE_SLOTS];

namespace {
std::atomic<std::uint32_t> queueGenerations[DEVICE_SLOTS];
std::atomic<std::uint64_t> handleTable[DEVICE_SLOTS];
std::atomic<std::uint8_t> offsetTable[DEVICE_SLOTS];
}  // namespace

void initSlots() {
  for (RwLock &lock : slotLocks) initLock(lock);
  for (auto &slot : handleTable) slot.store(0);
  for (auto &offset : offsetTable) offset.store(0);
  g.run.deviceHandles = handleTable;
  g.run.readOffsets = offsetTable;
}

d2xx::FT_HANDLE slotHandle(int slot) { return handleFromSlotValue(g.run.deviceHandles[slot].load()); }

std::uint32_t slotQueueGeneration(int slot) { return queueGenerations[slot].load(); }

void purgeSlot(int slot, ULONG mask) {
  lockExclusive(slotLocks[slot]);
  d2xx::FT_HANDLE handle = handleFromSlotValue(g.run.deviceHandles[slot].load());
  if (handle) d2xx::FT_Purge(handle, mask);
  queueGenerations[slot].fetch_add(1);
  unlockExclusive(slotLocks[slot]);
}

void storeSlot(int slot, d2xx::FT_HANDLE handle) {
  lockExclusive(slotLocks[slot]);
  g.run.deviceHandles[slot].store(reinterpret_cast<std::uintptr_t>(handle));
  queueGenerations[slot].fetch_add(1);
  unlockExclusive(slotLocks[slot]);
}

void closeDeviceHandle(d2xx::FT_HANDLE handle) {
  // A failed FT_Close leaves the handle open, and D2XX opens a device for
  // one handle at a time: forgotten, it would keep the device from ever
  // being opened again until it is replugged. So it is tried once more.
  if (d2xx::FT_Close(handle) != d2xx::FT_OK) d2xx::FT_Close(handle);
}

namespace {
// The caller holds the slot's lock exclusively.
void closeHeldSlot(int slot) {
  d2xx::FT_HANDLE handle = handleFromSlotValue(g.run.deviceHandles[slot].load());
  if (handle) closeDeviceHandle(handle);
  g.run.deviceHandles[slot].store(0);
  queueGenerations[slot].fetch_add(1);
}
}  // namespace

void closeSlot(int slot) {
  lockExclusive(slotLocks[slot]);
  closeHeldSlot(slot);
  unlockExclusive(slotLocks[slot]);
}

void forgetSlotAtExit(int slot) { g.run.deviceHandles[slot].store(0); }
