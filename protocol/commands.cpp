#include <cmath>
#include <optional>

#include "d2xx/d2xx.h"
#include "core/state.h"
#include "platform/platform.h"
#include "ports/slots.h"
#include "protocol/commands.h"
#include "protocol/wire.h"

namespace {

void purgeBoth(DeviceLink &link) { purgeLink(link, d2xx::FT_PURGE_RX | d2xx::FT_PURGE_TX); }

std::u16string asciiToWide(const std::string &ascii) { return std::u16string(ascii.begin(), ascii.end()); }

// One calibration figure; none when the reply holds no number or one
// beyond a float's range ("1e39" scans as infinity, and every sample
// scaled by it would be infinite or NaN).
std::optional<float> readCalibration(DeviceLink &link, std::u16string_view query) {
  float value = 0.0f;
  bool number = false;
  if (commandTransaction(link, query, &value, &number) != CMD_OK || !number || !std::isfinite(value))
    return std::nullopt;
  return value;
}

}  // namespace

std::int32_t executeCommand(DeviceLink &link, std::u16string_view command) {
  float ignored = 0.0f;
  return commandTransaction(link, command, &ignored);
}

std::int32_t readCommand(DeviceLink &link, std::u16string_view command, void *value) {
  std::u16string query(command);
  query += u'?';
  return commandTransaction(link, query, value);
}

std::int32_t writeCommand(DeviceLink &link, std::u16string_view command, float value) {
  std::u16string assignment(command);
  assignment += u'=';
  assignment += asciiToWide(zrk::formatSettingNumber(value));
  return executeCommand(link, assignment);
}

std::int32_t commandMode(DeviceLink &link) {
  if (!linkHandle(link)) return CMD_DEVICE_ERROR;
  purgeBoth(link);
  executeCommand(link, u"");
  sleepMs(50);
  purgeBoth(link);
  sleepMs(50);
  return 0;
}

// A calibration reply without a number (noise on the line, a device that
// does not know the setting) is a failed read, not a gain of 0: the
// scaling of every sample depends on it.
std::int32_t configCal(DeviceLink &link) {
  const std::optional<float> gain = readCalibration(link, u"GAIN?");
  if (!gain) return ZRK_CONFIGCAL_FAILED;
  link.gain.store(*gain);
  const std::optional<float> offset = readCalibration(link, u"OFFS?");
  if (!offset) return ZRK_CONFIGCAL_FAILED;
  link.offset.store(*offset);
  return 0;
}
