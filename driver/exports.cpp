// Every export of the driver. Integer results are returned at pointer width
// so that a 64-bit host sees negative codes sign-extended. The exports that
// talk to devices hold the API lock (see core/api_lock.h).
#include <windows.h>

#include "core/api_lock.h"
#include "core/state.h"
#include "core/trace.h"
#include "driver/session.h"
#include "ports/ports.h"
#include "protocol/commands.h"

namespace {

// A command as the trace shows it: 7-bit characters as they are, others
// as '?', at most one line.
std::string traceText(std::u16string_view text) {
  std::string out;
  for (char16_t c : text.substr(0, 64)) out += (c >= 0x20 && c < 0x7F) ? static_cast<char>(c) : '?';
  return out;
}

intptr_t traced(const char *name, std::int32_t result) {
  TRACE("%s -> %d", name, result);
  return result;
}

intptr_t tracedCommand(const char *name, std::u16string_view text, std::int32_t result) {
  TRACE("%s \"%s\" -> %d", name, traceText(text).c_str(), result);
  return result;
}

}  // namespace

extern "C" {

intptr_t WINAPI DEVICECOUNT() { return traced("DEVICECOUNT", g.deviceCount.load()); }

// The version as one float, major.minor (2.1), from the public header.
float WINAPI VERSION() {
  TRACE("VERSION -> %d.%d", ZRK_VERSION_MAJOR, ZRK_VERSION_MINOR);
  return static_cast<float>(ZRK_VERSION_MAJOR) + static_cast<float>(ZRK_VERSION_MINOR) / 10.0f;
}

intptr_t WINAPI INITIALISE(SampleCallback callback) {
  g.hostCallback.store(callback);
  TRACE("INITIALISE(%s) -> 0", callback ? "callback" : "null");
  return 0;
}

intptr_t WINAPI SETCROSSTHREADCALLBACK() {
  g.crossThreadMode.store(1);
  return traced("SETCROSSTHREADCALLBACK", 0);
}

intptr_t WINAPI OPENPORT() {
  ApiLock lock;
  TRACE("OPENPORT");
  const std::int32_t result = openPort();
  TRACE("OPENPORT -> %d, %d device(s)", result, g.deviceCount.load());
  return result;
}

intptr_t WINAPI CLOSEPORT() {
  ApiLock lock;
  return traced("CLOSEPORT", closePort());
}

// A host's mistake (a null or unreadable command or value address) is
// reported as -200 with nothing sent: sent as the empty command it would
// put device 1 into command mode and look like success.

intptr_t WINAPI EXECUTECOMMAND(const void *command) {
  const auto text = hostTextToWide(command);
  if (!text) return traced("EXECUTECOMMAND (unreadable command)", CMD_DEVICE_ERROR);
  ApiLock lock;
  return tracedCommand("EXECUTECOMMAND", *text, executeCommand(*text));
}

intptr_t WINAPI READCOMMAND(const void *command, float *value) {
  const auto text = hostTextToWide(command);
  if (!text) return traced("READCOMMAND (unreadable command)", CMD_DEVICE_ERROR);
  if (!hostValueWritable(value)) return tracedCommand("READCOMMAND (unwritable value)", *text, CMD_DEVICE_ERROR);
  ApiLock lock;
  return tracedCommand("READCOMMAND", *text, readCommand(*text, value));
}

intptr_t WINAPI WRITECOMMAND(const void *command, float value) {
  const auto text = hostTextToWide(command);
  if (!text) return traced("WRITECOMMAND (unreadable command)", CMD_DEVICE_ERROR);
  ApiLock lock;
  return tracedCommand("WRITECOMMAND", *text, writeCommand(*text, value));
}

intptr_t WINAPI COMMANDMODE() {
  ApiLock lock;
  return traced("COMMANDMODE", commandMode());
}

intptr_t WINAPI CONFIGCAL() {
  ApiLock lock;
  const std::int32_t result = configCal();
  TRACE("CONFIGCAL -> %d, gain %g, offset %g", result, g.gain.load(), g.offset.load());
  return result;
}

}  // extern "C"
