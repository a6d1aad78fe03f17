// The entry routine: the load and unload sequences of the driver.
#include <windows.h>

#include "d2xx/d2xx.h"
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

// How long the unload waits for a background thread that is finishing a
// reopen (up to four command exchanges of 800 ms) before it gives up.
constexpr unsigned BACKGROUND_EXIT_MS = 8000;

void loadSequence(HMODULE module) {
  g.moduleHandle = module;
  openTrace();
  initSlots();
  initApiLock();
  g.d2xxLibrary = d2xx::bind();
  g.windowClassName = L"ZRK";
  g.crossThreadMode.store(0);
  g.queueMode.store(0);
  g.queueDelivery.store(0);
  createGuard(g.deliveryGuard);
  g.stopRequested.store(0);
}

// At process exit (reserved non-null) the system has already ended every
// other thread, perhaps inside a lock of D2XX or of the system's device
// notifications, and it closes the device handles and windows itself. So
// nothing is waited for, slept or called there: the table is only emptied.
void unloadSequence(bool processExit) {
  TRACE("unload%s", processExit ? " at process exit" : "");
  // The event thread clears eventWindow as it leaves with its window.
  const bool hadWindow = g.eventWindow.load() > 0;
  g.stopRequested.store(1);
  if (processExit) {
    // A thread the system ended may hold the trace's lock.
    traceOn.store(false);
    closePortAtExit();
    destroyGuard(g.deliveryGuard);
    return;
  }
  stopQueueDelivery();
  wakeEventThread();
  sleepMs(200);
  // The reader may be sending a sample to a window of this thread; the
  // waits handle such messages until it has left.
  waitStreamReader(BACKGROUND_EXIT_MS);
  waitEventThread(BACKGROUND_EXIT_MS);
  closePort();
  UnregisterDeviceNotification(g.deviceNotification.exchange(nullptr));
  // Also windows that a later start-up replaced and that their own thread
  // has not closed yet.
  teardownEventWindows();
  if (hadWindow) sleepMs(200);
  destroyGuard(g.deliveryGuard);
  sleepMs(200);
  // A host thread still inside READSAMPLES has been woken and leaves now.
  releaseSampleQueue(BACKGROUND_EXIT_MS);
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
