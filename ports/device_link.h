// DeviceLink: one device slot (1..4) and what the driver knows of its
// bridge and its byte stream. Each layer keeps its own part of the record
// and works on it through its own functions, which take the link:
//
//   ports/slots.h         the D2XX handle, its lease, the queue generation
//
// Nothing below the exports and the run's threads picks a device: they
// pass the link of the device they mean (deviceLink).
#pragma once

#include <atomic>
#include <cstdint>

#include "core/state.h"
#include "platform/platform.h"

struct DeviceLink {
  // 1..4, the device's place in the order D2XX listed the ZRK devices.
  int device = 0;
  // A shared lease held for each use of the handle, taken exclusively to
  // store, purge or close it (ports/slots.h).
  RwLock lease = RW_LOCK_INIT;
  // The D2XX handle, 64 bits on both builds (the 32-bit handle fills the
  // low half); 0 when the slot is empty.
  std::atomic<std::uint64_t> handle{0};
  // The times the receive queue started afresh (slots.h's queueGeneration).
  std::atomic<std::uint32_t> queueGeneration{0};
};

// The link of device 1..4.
DeviceLink &deviceLink(int device);
