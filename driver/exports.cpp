// Every export of the driver. Integer results are returned at pointer width
// so that a 64-bit host sees negative codes sign-extended. The exports that
// talk to devices hold the API lock (see core/api_lock.h).
#include <cstring>

#include "core/api_lock.h"
#include "core/state.h"
#include "driver/session.h"
#include "ports/ports.h"
#include "ports/slots.h"
#include "platform/trace.h"
#include "protocol/commands.h"
#include "sinks/sinks.h"

namespace {

// A command as the trace shows it: 7-bit characters as they are, others
// as '?', at most one line.
std::string traceText(std::u16string_view text) {
  std::string out;
  for (char16_t c : text.substr(0, 64)) out += (c >= 0x20 && c < 0x7F) ? static_cast<char>(c) : '?';
  return out;
}

bool validDevice(std::int32_t device) { return device >= 1 && device <= MAX_DEVICES; }

// An array of `max` elements the driver may write. A null one passes here:
// READBLOCK's optional arrays may be null, and its two required ones are
// refused by the read itself.
bool arrayWritable(void *array, std::int32_t max, std::size_t size) {
  if (!array) return true;
  const std::uint64_t bytes = static_cast<std::uint64_t>(max) * size;
  return bytes <= SIZE_MAX && hostBytesWritable(array, static_cast<std::size_t>(bytes));
}

intptr_t traced(const char *name, std::int32_t result) {
  TRACE("%s -> %d", name, result);
  return result;
}

intptr_t tracedCommand(const char *name, std::u16string_view text, std::int32_t result) {
  TRACE("%s \"%s\" -> %d", name, traceText(text).c_str(), result);
  return result;
}

intptr_t tracedCommand(const char *name, std::int32_t device, std::u16string_view text, std::int32_t result) {
  TRACE("%s %d \"%s\" -> %d", name, device, traceText(text).c_str(), result);
  return result;
}

}  // namespace

extern "C" {

intptr_t ZRK_CALL DEVICECOUNT() { return traced("DEVICECOUNT", g.run.deviceCount.load()); }

// The version as one float, major.minor (2.1), from the public header.
float ZRK_CALL VERSION() {
  TRACE("VERSION -> %d.%d", ZRK_VERSION_MAJOR, ZRK_VERSION_MINOR);
  return static_cast<float>(ZRK_VERSION_MAJOR) + static_cast<float>(ZRK_VERSION_MINOR) / 10.0f;
}

intptr_t ZRK_CALL INITIALISE(SampleCallback callback) {
  g.hostCallback.store(callback);
  if (!callback) waitOutCallbacks();
  TRACE("INITIALISE(%s) -> 0", callback ? "callback" : "null");
  return 0;
}

intptr_t ZRK_CALL SETCROSSTHREADCALLBACK() {
  g.crossThreadMode.store(true);
  return traced("SETCROSSTHREADCALLBACK", 0);
}

intptr_t ZRK_CALL OPENPORT() {
  TRACE("OPENPORT");
  const std::int32_t result = hostOpenPort();
  TRACE("OPENPORT -> %d, %d device(s)", result, g.run.deviceCount.load());
  return result;
}

intptr_t ZRK_CALL CLOSEPORT() { return traced("CLOSEPORT", hostClosePort()); }

// A host's mistake (a null or unreadable command or value address, or
// UTF-16 that begins with U+xx00) is reported as -200 with nothing sent:
// sent as the empty command it would put device 1 into command mode and
// look like success.

intptr_t ZRK_CALL EXECUTECOMMAND(const void *command) {
  const auto text = hostTextToWide(command);
  if (!text) return traced("EXECUTECOMMAND (unreadable or refused command)", CMD_DEVICE_ERROR);
  ApiLock lock;
  return tracedCommand("EXECUTECOMMAND", *text, executeCommand(deviceLink(1), *text));
}

intptr_t ZRK_CALL READCOMMAND(const void *command, float *value) {
  const auto text = hostTextToWide(command);
  if (!text) return traced("READCOMMAND (unreadable or refused command)", CMD_DEVICE_ERROR);
  if (!hostValueWritable(value)) return tracedCommand("READCOMMAND (unwritable value)", *text, CMD_DEVICE_ERROR);
  ApiLock lock;
  return tracedCommand("READCOMMAND", *text, readCommand(deviceLink(1), *text, value));
}

intptr_t ZRK_CALL WRITECOMMAND(const void *command, float value) {
  const auto text = hostTextToWide(command);
  if (!text) return traced("WRITECOMMAND (unreadable or refused command)", CMD_DEVICE_ERROR);
  ApiLock lock;
  return tracedCommand("WRITECOMMAND", *text, writeCommand(deviceLink(1), *text, value));
}

intptr_t ZRK_CALL COMMANDMODE() {
  ApiLock lock;
  return traced("COMMANDMODE", commandMode(deviceLink(1)));
}

intptr_t ZRK_CALL CONFIGCAL() {
  ApiLock lock;
  const std::int32_t result = configCal(deviceLink(1));
  TRACE("CONFIGCAL -> %d, gain %g, offset %g", result, deviceLink(1).gain.load(), deviceLink(1).offset.load());
  return result;
}

intptr_t ZRK_CALL SETQUEUEMODE(std::int32_t capacity) {
  ApiLock lock;
  const std::int32_t result = selectSampleQueue(capacity);
  TRACE("SETQUEUEMODE %d -> %d", capacity, result);
  return result;
}

// Takes no lock: it runs beside the command exports and the reopen. Called
// for every block of samples, so only refusals are traced.
intptr_t ZRK_CALL READSAMPLES(std::int32_t *channels, float *values, std::int32_t max, std::int32_t timeoutMs) {
  // The arrays must take max samples: the check costs two queries of the
  // page table, and spares a host that passed a wrong address a crash.
  const std::uint64_t bytes = max > 0 ? static_cast<std::uint64_t>(max) * 4 : 0;
  if (max > 0 && (bytes > SIZE_MAX || !hostBytesWritable(channels, static_cast<std::size_t>(bytes)) ||
                  !hostBytesWritable(values, static_cast<std::size_t>(bytes)))) {
    TRACE("READSAMPLES max %d (unwritable arrays) -> %d", max, CMD_DEVICE_ERROR);
    return CMD_DEVICE_ERROR;
  }
  const std::int32_t result = readQueuedSamples(channels, values, max, timeoutMs);
  if (result < 0) TRACE("READSAMPLES max %d -> %d", max, result);
  return result;
}

intptr_t ZRK_CALL LOSTSAMPLES() {
  const std::uint64_t lost = takeLostSamples();
  if (lost) TRACE("LOSTSAMPLES -> %llu", static_cast<unsigned long long>(lost));
  return lost > static_cast<std::uint64_t>(INTPTR_MAX) ? INTPTR_MAX : static_cast<intptr_t>(lost);
}

const char *ZRK_CALL RESULTTEXT(std::int32_t code) { return zrk_result_text(code); }

intptr_t ZRK_CALL SETSTREAMDEVICES(std::int32_t mask) {
  const bool valid = mask > 0 && (static_cast<std::uint32_t>(mask) & ~ALL_STREAM_DEVICES) == 0;
  if (valid) g.streamSelection.store(static_cast<std::uint32_t>(mask));
  TRACE("SETSTREAMDEVICES %#x -> %d", static_cast<unsigned>(mask), valid ? 0 : CMD_DEVICE_ERROR);
  return valid ? 0 : CMD_DEVICE_ERROR;
}

intptr_t ZRK_CALL EXECUTECOMMANDTO(std::int32_t device, const void *command) {
  if (!validDevice(device)) return traced("EXECUTECOMMANDTO (no such device)", CMD_DEVICE_ERROR);
  const auto text = hostTextToWide(command);
  if (!text) return traced("EXECUTECOMMANDTO (unreadable or refused command)", CMD_DEVICE_ERROR);
  ApiLock lock;
  return tracedCommand("EXECUTECOMMANDTO", device, *text, executeCommand(deviceLink(device), *text));
}

intptr_t ZRK_CALL READCOMMANDTO(std::int32_t device, const void *command, float *value) {
  if (!validDevice(device)) return traced("READCOMMANDTO (no such device)", CMD_DEVICE_ERROR);
  const auto text = hostTextToWide(command);
  if (!text) return traced("READCOMMANDTO (unreadable or refused command)", CMD_DEVICE_ERROR);
  if (!hostValueWritable(value)) return tracedCommand("READCOMMANDTO (unwritable value)", device, *text, CMD_DEVICE_ERROR);
  ApiLock lock;
  return tracedCommand("READCOMMANDTO", device, *text, readCommand(deviceLink(device), *text, value));
}

intptr_t ZRK_CALL WRITECOMMANDTO(std::int32_t device, const void *command, float value) {
  if (!validDevice(device)) return traced("WRITECOMMANDTO (no such device)", CMD_DEVICE_ERROR);
  const auto text = hostTextToWide(command);
  if (!text) return traced("WRITECOMMANDTO (unreadable or refused command)", CMD_DEVICE_ERROR);
  ApiLock lock;
  return tracedCommand("WRITECOMMANDTO", device, *text, writeCommand(deviceLink(device), *text, value));
}

// The texts are copied whole or not at all: a buffer too small for one is
// refused before anything is written.
intptr_t ZRK_CALL DEVICEINFO(std::int32_t device, char *serial, std::int32_t serialSize, char *description,
                             std::int32_t descriptionSize) {
  ApiLock lock;
  if (!validDevice(device) || !linkHandle(deviceLink(device))) return traced("DEVICEINFO (not open)", CMD_DEVICE_ERROR);
  const DeviceLink &link = deviceLink(device);
  const std::size_t serialBytes = std::strlen(link.serial) + 1, descriptionBytes = std::strlen(link.description) + 1;
  if (!serial || !description || serialSize < 0 || descriptionSize < 0 ||
      static_cast<std::size_t>(serialSize) < serialBytes ||
      static_cast<std::size_t>(descriptionSize) < descriptionBytes || !hostBytesWritable(serial, serialBytes) ||
      !hostBytesWritable(description, descriptionBytes))
    return traced("DEVICEINFO (null, small or unwritable buffer)", CMD_DEVICE_ERROR);
  std::memcpy(serial, link.serial, serialBytes);
  std::memcpy(description, link.description, descriptionBytes);
  const bool streams = devicesOpen(g.run) && (g.run.streamDevices.load() & (1u << (device - 1)));
  TRACE("DEVICEINFO %d -> %d (%s, %s)", device, streams ? 1 : 0, link.serial, link.description);
  return streams ? 1 : 0;
}

// Like READSAMPLES, no lock, and only refusals are traced.
intptr_t ZRK_CALL READBLOCK(std::int32_t *devices, std::int32_t *channels, float *values, std::int64_t *counts,
                            double *times, std::int32_t max, std::int32_t timeoutMs) {
  if (max > 0 && (!arrayWritable(devices, max, 4) || !arrayWritable(channels, max, 4) ||
                  !arrayWritable(values, max, 4) || !arrayWritable(counts, max, 8) ||
                  !arrayWritable(times, max, 8))) {
    TRACE("READBLOCK max %d (unwritable arrays) -> %d", max, CMD_DEVICE_ERROR);
    return CMD_DEVICE_ERROR;
  }
  const std::int32_t result = readQueuedBlock(devices, channels, values, counts, times, max, timeoutMs);
  if (result < 0) TRACE("READBLOCK max %d -> %d", max, result);
  return result;
}

double ZRK_CALL DRIVERCLOCK() { return monotonicSeconds(); }

intptr_t ZRK_CALL INSERTMARKER(std::int32_t code) {
  const std::int32_t result = insertMarker(code);
  TRACE("INSERTMARKER %d -> %d", code, result);
  return result;
}

}  // extern "C"
