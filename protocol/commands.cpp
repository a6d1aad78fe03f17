#include <windows.h>

#include "d2xx/d2xx.h"
#include "driver/api_lock.h"
#include "driver/state.h"
#include "driver/sysutil.h"
#include "ports/slots.h"
#include "protocol/commands.h"
#include "protocol/queue_turn.h"
#include "protocol/wire.h"

namespace {

void purgeDevice1() {
  withSlot(1, [](d2xx::FT_HANDLE h) { d2xx::FT_Purge(h, d2xx::FT_PURGE_RX | d2xx::FT_PURGE_TX); });
  queuePurged();
}

std::u16string asciiToWide(const std::string &ascii) { return std::u16string(ascii.begin(), ascii.end()); }

}  // namespace

std::int32_t executeCommand(std::u16string_view command) {
  float ignored = 0.0f;
  return commandTransaction(command, &ignored);
}

std::int32_t readCommand(std::u16string_view command, void *value) {
  std::u16string query(command);
  query += u'?';
  return commandTransaction(query, value);
}

std::int32_t writeCommand(std::u16string_view command, float value) {
  std::u16string assignment(command);
  assignment += u'=';
  assignment += asciiToWide(zrk::formatSettingNumber(value));
  return executeCommand(assignment);
}

std::int32_t commandMode() {
  if (!slotHandle(1)) return 1;
  purgeDevice1();
  executeCommand(u"");
  sleepMs(50);
  purgeDevice1();
  sleepMs(50);
  return 0;
}

std::int32_t configCal() {
  float value = 0.0f;
  if (commandTransaction(u"GAIN?", &value) != CMD_OK) return -1;
  g.gain.store(value);
  if (commandTransaction(u"OFFS?", &value) != CMD_OK) return -1;
  g.offset.store(value);
  return 0;
}

// --- exports -------------------------------------------------------------

extern "C" {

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

}  // extern "C"
