// Device-slot leases. A link's handle is only ever used inside a lease: a
// shared lock on the link held for one D2XX call (or a short group of
// calls, never across a sleep, a window message or a host callback).
// Closing a slot takes the lock exclusively, so no handle is closed while
// the stream reader or a command exchange is inside a D2XX call on it, and
// no closed handle is ever passed to D2XX.
#pragma once

#include <cstdint>

#include "d2xx/d2xx.h"
#include "ports/device_link.h"

// Empties every link and numbers them 1..4.
void initLinks();

// The handle in a link now (null when empty). Only for comparison: to use
// it, take a lease.
d2xx::FT_HANDLE linkHandle(const DeviceLink &link);

// Runs use(handle) under a shared lease when the link holds a handle (and,
// when `expected` is given, exactly that handle). Returns whether it ran.
template <class Use>
bool withLease(DeviceLink &link, Use &&use, d2xx::FT_HANDLE expected = nullptr);

// Counts the times the link's receive queue started afresh: each store,
// close and purge (under the lease taken exclusively, so never while a
// lease reads the queue). Bytes kept from a read continue the queue only
// while the count is the one read in the same lease; D2XX may hand back a
// closed handle's value at the next open, so the handle cannot tell.
std::uint32_t queueGeneration(const DeviceLink &link);
// FT_Purge of the link's queues, if it holds a handle.
void purgeLink(DeviceLink &link, ULONG mask);

// Stores a freshly opened and configured handle in an empty link.
void storeHandle(DeviceLink &link, d2xx::FT_HANDLE handle);
// Closes the link's handle, if any, and empties the link.
void closeLink(DeviceLink &link);
// FT_Close for a handle of this driver, tried a second time if it fails.
void closeDeviceHandle(d2xx::FT_HANDLE handle);
// Empties the link without a lock or a D2XX call, for process exit, when
// the system has ended the other threads perhaps inside a lease or inside
// D2XX itself, and closes what the process leaves open.
void forgetLinkAtExit(DeviceLink &link);

// --- implementation ---

inline d2xx::FT_HANDLE handleFromLinkValue(std::uint64_t value) {
  return reinterpret_cast<d2xx::FT_HANDLE>(static_cast<std::uintptr_t>(value));
}

template <class Use>
bool withLease(DeviceLink &link, Use &&use, d2xx::FT_HANDLE expected) {
  lockShared(link.lease);
  d2xx::FT_HANDLE handle = handleFromLinkValue(link.handle.load());
  const bool usable = handle && (!expected || handle == expected);
  if (usable) use(handle);
  unlockShared(link.lease);
  return usable;
}
