#include "ports/slots.h"

#include <bit>

#include "core/state.h"

namespace {
DeviceLink links[MAX_DEVICES];
// A stream frame's size on the wire.
constexpr DWORD STREAM_FRAME_BYTES = 6;
}  // namespace

DeviceLink &deviceLink(int device) { return links[device - 1]; }

std::uint32_t streamedDevices() {
  const std::uint32_t devices = g.run.streamDevices.load() & ((1u << MAX_DEVICES) - 1);
  return devices ? devices : 1u;
}

DeviceLink &streamedLink() { return deviceLink(std::countr_zero(streamedDevices()) + 1); }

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

// What a purge of the receive queue drops while the queue mode delivers is
// counted, as far as the queue tells it (frames still inside the bridge's
// own buffer are not), for the stream's purge event. A start-up's purges
// drop a stream that is about to begin afresh, and the callback modes have
// no events: neither asks.
void purgeLink(DeviceLink &link, ULONG mask) {
  lockExclusive(link.lease);
  d2xx::FT_HANDLE handle = handleFromLinkValue(link.handle.load());
  if (handle && (mask & d2xx::FT_PURGE_RX) && runDelivers(g.run) && g.run.mode.load() == DELIVER_QUEUE) {
    DWORD waiting = 0;
    if (d2xx::FT_GetQueueStatus(handle, &waiting) == d2xx::FT_OK)
      link.purgedFrames.fetch_add(waiting / STREAM_FRAME_BYTES);
  }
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
