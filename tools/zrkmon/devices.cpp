/*
 * Asks the driver and the D2XX library which devices there are, and reads device 1's calibration
 * through driver commands.
 */
#include "devices.h"

namespace zrkmon {

DeviceState readDeviceState(const ZarnikClient &driver, zrktools::Library d2xx) {
  DeviceState s;
  s.count = driver.DEVICECOUNT();
  std::vector<zrktools::ListedDevice> listed;
  unsigned long status = 0;
  // A null library or a failed listing leaves `numbered` empty, while `count` is set either way.
  if (d2xx && zrktools::listDevices(d2xx, listed, status))
    for (const zrktools::ListedDevice &d : listed)
      if (d.slot) s.numbered.push_back(d);
  return s;
}

Calibration readCalibration(const ZarnikClient &driver) {
  Calibration c;
  c.gainResult = driver.READCOMMAND(u"GAIN", &c.gain);
  c.offsetResult = driver.READCOMMAND(u"OFFS", &c.offset);
  return c;
}

bool rereadCalibration(const ZarnikClient &driver, Calibration &out) {
  if (driver.COMMANDMODE() != ZRK_OK) return false;
  out = readCalibration(driver);
  // Ends the command mode entered above, whether or not the two reads succeeded; their results are
  // in `out`.
  driver.EXECUTECOMMAND(u"RST");
  return true;
}

}  // namespace zrkmon
