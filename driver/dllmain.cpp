// The entry routine: the load and unload sequences of the driver.
#include <windows.h>

#include "d2xx/d2xx.h"
#include "core/address_wait.h"
#include "core/api_lock.h"
#include "core/background.h"
#include "core/state.h"
#include "core/sysutil.h"
#include "core/trace.h"
#include "events/events.h"
#include "ports/ports.h"
#include "ports/slots.h"
#include "stream/queue_delivery.h"
#include "stream/reader.h"

namespace {

// How long the unload waits, in all, for the background threads, the
// window procedures and READSAMPLES to leave the driver's code: long enough
// for a reopen that is finishing (up to four command exchanges of 800 ms).
constexpr unsigned UNLOAD_BUDGET_MS = 8000;

void loadSequence(HMODULE module) {
  g.moduleHandle = module;
  openTrace();
  initSlots();
  initApiLock();
  g.d2xxLibrary = d2xx::bind();
  g.crossThreadMode.store(false);
  g.queueMode.store(false);
  g.runMode.store(DELIVER_CALLER_THREAD);
  prepareAddressWait();
  createGuard(g.deliveryGuard);
  g.stopRequested.store(false);
}

// A thread still runs the driver's code after the budget (a host callback
// that does not return, a reopen stuck in D2XX): unmapping the module would
// crash it as soon as it goes on. So the module stays mapped for the rest
// of the process, and with it D2XX and the pool that the thread still uses.
void keepModuleMapped() {
  HMODULE pinned = nullptr;
  GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                     reinterpret_cast<LPCWSTR>(g.moduleHandle), &pinned);
}

// Closes the devices once no reopen or command holds the API lock.
bool closeDevicesBefore(std::uint64_t deadline) {
  if (!lockApiBefore(deadline)) return false;
  closePort();
  unlockApi();
  return true;
}

// At process exit (reserved non-null) the system has already ended every
// other thread, perhaps inside a lock of D2XX or of the system's device
// notifications, and it closes the device handles and windows itself. So
// nothing is waited for, slept or called there: the table is only emptied.
void unloadSequence(bool processExit) {
  TRACE("unload%s", processExit ? " at process exit" : "");
  // The event thread clears eventWindow as it leaves with its window.
  const bool hadWindow = g.eventWindow.load() != nullptr;
  g.stopRequested.store(true);
  if (processExit) {
    // A thread the system ended may hold the trace's lock.
    traceOn.store(false);
    closePortAtExit();
    destroyGuard(g.deliveryGuard);
    return;
  }
  const std::uint64_t deadline = monotonicMs() + UNLOAD_BUDGET_MS;
  auto left = [&] {
    const std::uint64_t now = monotonicMs();
    return now >= deadline ? 0u : static_cast<unsigned>(deadline - now);
  };
  stopQueueDelivery();
  wakeStreamReader();
  wakeEventThread();
  sleepMs(200);
  // The reader may be sending a sample to a window of this thread; the
  // waits handle such messages until it has left.
  const bool readerLeft = waitStreamReader(left());
  bool settled = waitEventThread(left()) && readerLeft;
  // A reader still inside a D2XX call holds its slot, and the close would
  // wait for it without end; the devices then stay open.
  settled = readerLeft && closeDevicesBefore(deadline) && settled;
  UnregisterDeviceNotification(g.deviceNotification.exchange(nullptr));
  settled = teardownEventWindows(deadline) && settled;
  if (hadWindow) sleepMs(200);
  destroyGuard(g.deliveryGuard);
  sleepMs(200);
  // A host thread still inside READSAMPLES has been woken and leaves now.
  settled = releaseSampleQueue(left()) && settled;
  if (!settled) {
    TRACE("unload: a thread is still inside the driver; the module stays mapped");
    keepModuleMapped();
    return;
  }
  closeStreamReader();
  closeEventThread();
  closeBackgroundPool();
  d2xx::unbind(g.d2xxLibrary);
  g.d2xxLibrary = nullptr;
  TRACE("unloaded");
  closeTrace();
}

}  // namespace

extern "C" BOOL WINAPI DllMain(HINSTANCE module, DWORD reason, LPVOID reserved) {
  if (reason == DLL_PROCESS_ATTACH)
    loadSequence(module);
  else if (reason == DLL_PROCESS_DETACH)
    unloadSequence(reserved != nullptr);
  return TRUE;
}
