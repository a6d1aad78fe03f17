#include "devices.h"

namespace zrkmon {

DeviceState readDeviceState(const ZarnikClient &driver, HMODULE d2xx) {
  DeviceState s;
  s.count = driver.DEVICECOUNT();
  std::vector<zrktools::ListedDevice> listed;
  unsigned long status = 0;
  if (d2xx && zrktools::listDevices(d2xx, listed, status))
    for (const zrktools::ListedDevice &d : listed)
      if (d.slot) s.numbered.push_back(d);
  return s;
}

Calibration readCalibration(const ZarnikClient &driver) {
  Calibration c;
  c.gainResult = driver.READCOMMAND(L"GAIN", &c.gain);
  c.offsetResult = driver.READCOMMAND(L"OFFS", &c.offset);
  return c;
}

bool rereadCalibration(const ZarnikClient &driver, Calibration &out) {
  if (driver.COMMANDMODE() != ZRK_OK) return false;
  out = readCalibration(driver);
  driver.EXECUTECOMMAND(L"RST");
  return true;
}

}  // namespace zrkmon
