#include "ports/slots.h"

#include <bit>

#include "core/state.h"

namespace {
DeviceLink links[MAX_DEVICES];
}  // namespace

DeviceLink &deviceLink(int device) { return links[device - 1]; }

DeviceLink &streamedLink() {
  const std::uint32_t devices = g.run.streamDevices.load() & ((1u << MAX_DEVICES) - 1);
  return deviceLink(devices ? std::countr_zero(devices) + 1 : 1);
}

void initLinks() {
  for (int device = 1; device <= MAX_DEVICES; ++device) {
    DeviceLink &link = deviceLink(device);
    link.device = device;
    initLock(link.lease);
    initLock(link.turn.lock);
    link.handle.store(0);
  }
}

d2xx::FT_HANDLE linkHandle(const DeviceLink &link) { return handleFromLinkValue(link.handle.load()); }

std::uint32_t queueGeneration(const DeviceLink &link) { return link.queueGeneration.load(); }

void purgeLink(DeviceLink &link, ULONG mask) {
  lockExclusive(link.lease);
  d2xx::FT_HANDLE handle = handleFromLinkValue(link.handle.load());
  if (handle) d2xx::FT_Purge(handle, mask);
  link.queueGeneration.fetch_add(1);
  unlockExclusive(link.lease);
}

void storeHandle(DeviceLink &link, d2xx::FT_HANDLE handle) {
  lockExclusive(link.lease);
  link.handle.store(reinterpret_cast<std::uintptr_t>(handle));
  link.queueGeneration.fetch_add(1);
  unlockExclusive(link.lease);
}

void closeDeviceHandle(d2xx::FT_HANDLE handle) {
  // A failed FT_Close leaves the handle open, and D2XX opens a device for
  // one handle at a time: forgotten, it would keep the device from ever
  // being opened again until it is replugged. So it is tried once more.
  if (d2xx::FT_Close(handle) != d2xx::FT_OK) d2xx::FT_Close(handle);
}

namespace {
// The caller holds the link's lease exclusively.
void closeHeldLink(DeviceLink &link) {
  d2xx::FT_HANDLE handle = handleFromLinkValue(link.handle.load());
  if (handle) closeDeviceHandle(handle);
  link.handle.store(0);
  link.queueGeneration.fetch_add(1);
}
}  // namespace

void closeLink(DeviceLink &link) {
  lockExclusive(link.lease);
  closeHeldLink(link);
  unlockExclusive(link.lease);
}

void forgetLinkAtExit(DeviceLink &link) { link.handle.store(0); }
