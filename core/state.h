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

// Sent to the event window for each sample, by the window's own thread
// (the one that reads device 1 in the callback modes), so that it is a
// direct call of the window procedure. lParam points to the reader's
// SampleMail; the delivery guard lets only the procedure call that claims
// the published sample read it.
constexpr UINT SAMPLE_MESSAGE = WM_USER + 800;  // 0x720

// One decoded, scaled sample on its way to the callback, with the delivery
// session it was read in.
struct SampleMail {
  std::uint32_t session;
  std::int32_t channel;
  float value;
};
// Posted by the queue watcher to a host thread's window in the default
// mode when device 1's queue holds a read's worth of bytes; at most one is
// outstanding. The window procedure reads the queue and delivers.
constexpr UINT STREAM_WAKE_MESSAGE = WM_USER + 801;  // 0x721

// How samples reach the host during a run: chosen from the selections
// (SETCROSSTHREADCALLBACK, SETQUEUEMODE) when a host's OPENPORT starts the
// run, and kept by a reopen after a device change.
enum DeliveryMode : int { DELIVER_CALLER_THREAD = 0, DELIVER_CROSS_THREAD = 1, DELIVER_QUEUE = 2 };

struct DriverState {
  HMODULE moduleHandle;
  HMODULE d2xxLibrary;
  std::atomic<SampleCallback> hostCallback;
  std::atomic<bool> crossThreadMode;
  // Selected by SETQUEUEMODE; a host's OPENPORT copies the selections into
  // runMode, which the reader and the event window follow.
  std::atomic<bool> queueMode;
  std::atomic<int> runMode;
  std::atomic<bool> stopRequested;
  std::atomic<bool> portsOpen;
  std::atomic<std::int32_t> deviceCount;
  // D2XX handle of device n in slot n, 64 bits on both builds (the 32-bit
  // handle fills the low half). Used only through the leases of ports/slots.h.
  std::atomic<std::uint64_t> *deviceHandles;
  std::atomic<std::uint8_t> *readOffsets;
  std::atomic<float> gain;
  std::atomic<float> offset;
  // Every close of the devices begins a new delivery session; a sample
  // read in an older one never reaches the host (see handleSampleMessage).
  std::atomic<std::uint32_t> deliverySession;
  std::atomic<HWND> eventWindow;
  std::atomic<HDEVNOTIFY> deviceNotification;
  DeliveryGuard deliveryGuard;
};

// The class of the event window a host thread gets in the default mode.
constexpr const wchar_t *WINDOW_CLASS_NAME = L"ZRK";

extern DriverState g;

// The cross-thread and the queue modes both leave the event window, and
// with it the device changes, to the driver's own event thread.
inline bool eventThreadDelivery() { return g.runMode.load() != DELIVER_CALLER_THREAD; }
inline bool queueDelivery() { return g.runMode.load() == DELIVER_QUEUE; }

inline HWND eventWindowHandle() { return g.eventWindow.load(); }
