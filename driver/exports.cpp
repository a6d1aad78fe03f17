// Every export of the driver. Integer results are returned at pointer width
// so that a 64-bit host sees negative codes sign-extended. The exports that
// talk to devices hold the API lock (see core/api_lock.h).
#include <windows.h>

#include "core/api_lock.h"
#include "core/state.h"
#include "driver/session.h"
#include "ports/ports.h"
#include "protocol/commands.h"
#include "stream/queue_delivery.h"

extern "C" {

intptr_t WINAPI DEVICECOUNT() { return g.deviceCount.load(); }

// The version as one float, major.minor (2.1), from the public header.
float WINAPI VERSION() { return static_cast<float>(ZRK_VERSION_MAJOR) + static_cast<float>(ZRK_VERSION_MINOR) / 10.0f; }

intptr_t WINAPI INITIALISE(SampleCallback callback) {
  g.hostCallback.store(callback);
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
  ApiLock lock;
  const std::int32_t result = closePort();
  endQueueWaits();
  return result;
}

intptr_t WINAPI EXECUTECOMMAND(const void *command) {
  const std::u16string text = hostTextToWide(command);
  ApiLock lock;
  return executeCommand(text);
}

intptr_t WINAPI READCOMMAND(const void *command, float *value) {
  const std::u16string text = hostTextToWide(command);
  ApiLock lock;
  // A null destination gets nothing written rather than a crash.
  float discarded = 0.0f;
  return readCommand(text, value ? static_cast<void *>(value) : &discarded);
}

intptr_t WINAPI WRITECOMMAND(const void *command, float value) {
  const std::u16string text = hostTextToWide(command);
  ApiLock lock;
  return writeCommand(text, value);
}

intptr_t WINAPI COMMANDMODE() {
  ApiLock lock;
  return commandMode();
}

intptr_t WINAPI CONFIGCAL() {
  ApiLock lock;
  return configCal();
}

intptr_t WINAPI SETQUEUEMODE(std::int32_t capacity) {
  ApiLock lock;
  return selectSampleQueue(capacity);
}

// Takes no lock: it runs beside the command exports and the reopen.
intptr_t WINAPI READSAMPLES(std::int32_t *channels, float *values, std::int32_t max, std::int32_t timeoutMs) {
  return readQueuedSamples(channels, values, max, timeoutMs);
}

intptr_t WINAPI LOSTSAMPLES() {
  const std::uint64_t lost = takeLostSamples();
  return lost > static_cast<std::uint64_t>(INTPTR_MAX) ? INTPTR_MAX : static_cast<intptr_t>(lost);
}

const char *WINAPI RESULTTEXT(std::int32_t code) { return zrk_result_text(code); }

}  // extern "C"
