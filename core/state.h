// DriverState: the one process-wide state record of the driver. Every
// field that one thread writes while others poll it is an atomic, so the
// reader, the event thread and the host threads see changes without a lock.
#pragma once

#include <windows.h>
#include <dbt.h>

#include <atomic>
#include <cstdint>

#include "core/delivery_guard.h"
#include "include/zarnik.h"

constexpr int DEVICE_SLOTS = 5;  // slots 1..4; slot 0 is never used
constexpr int MAX_DEVICES = 4;

// Sent by the stream reader to the event window for each sample; the
// sample itself waits in sampleChannel and sampleValue.
constexpr UINT SAMPLE_MESSAGE = WM_USER + 800;  // 0x720

struct DriverState {
  HMODULE moduleHandle;
  HMODULE d2xxLibrary;
  std::atomic<SampleCallback> hostCallback;
  std::atomic<std::uint8_t> crossThreadMode;
  // Selected by SETQUEUEMODE; a start-up copies it into queueDelivery,
  // which the stream reader follows.
  std::atomic<std::uint8_t> queueMode;
  std::atomic<std::uint8_t> queueDelivery;
  std::atomic<std::int32_t> stopRequested;
  std::atomic<std::int32_t> portsOpen;
  std::atomic<std::int32_t> deviceCount;
  // D2XX handle of device n in slot n, 64 bits on both builds (the 32-bit
  // handle fills the low half). Used only through the leases of ports/slots.h.
  std::atomic<std::uint64_t> *deviceHandles;
  std::atomic<std::uint8_t> *readOffsets;
  std::atomic<float> gain;
  std::atomic<float> offset;
  std::atomic<std::int32_t> sampleChannel;
  std::atomic<float> sampleValue;
  // Window handles fit in 32 bits on both builds.
  std::atomic<std::int32_t> eventWindow;
  std::atomic<HDEVNOTIFY> deviceNotification;
  DeliveryGuard deliveryGuard;
  const wchar_t *windowClassName;
};

extern DriverState g;

// The cross-thread and the queue modes both leave the event window, and
// with it the device changes, to the driver's own event thread.
inline bool eventThreadDelivery() { return g.crossThreadMode.load() || g.queueDelivery.load(); }

inline HWND eventWindowHandle() {
  return reinterpret_cast<HWND>(static_cast<std::uintptr_t>(static_cast<std::uint32_t>(g.eventWindow.load())));
}
