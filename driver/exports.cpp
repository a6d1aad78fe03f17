// The small exports and the port exports. Integer results are returned at
// pointer width so that a 64-bit host sees negative codes sign-extended.
#include <windows.h>

#include "driver/api_lock.h"
#include "driver/state.h"
#include "events/events.h"
#include "ports/ports.h"

extern "C" {

intptr_t WINAPI DEVICECOUNT() { return g.deviceCount.load(); }

float WINAPI VERSION() { return 2.1f; }

intptr_t WINAPI INITIALISE(SampleCallback callback) {
  g.hostCallback.store(callback);
  if (!callback) waitOutCallbacks();
  return 0;
}

intptr_t WINAPI SETCROSSTHREADCALLBACK() {
  g.crossThreadMode.store(1);
  return 0;
}

intptr_t WINAPI OPENPORT() {
  ApiLock lock;
  return openPort();
}

intptr_t WINAPI CLOSEPORT() {
  {
    ApiLock lock;
    closePort();
  }
  // Outside the lock: a callback that is waited for may itself call a
  // command export.
  waitOutCallbacks();
  return 0;
}

}  // extern "C"
