// zrkmon's view of the devices: which ZRK devices hold the driver's device
// numbers (read through the D2XX library's listing calls, as the driver's
// scan sees them) and device 1's calibration.
#pragma once

#include <string>
#include <vector>

#include "d2xx_probe.h"
#include "host.h"
#include "runlog.h"
#include "zarnik_client.h"

namespace zrkmon {

struct DeviceState {
  intptr_t count = 0;                            // DEVICECOUNT
  std::vector<zrktools::ListedDevice> numbered;  // the listed ZRK devices with a device number, in order
};

// d2xx: the D2XX library the driver loaded (null: no device list).
DeviceState readDeviceState(const ZarnikClient &driver, zrktools::Library d2xx);
using zrktools::deviceText;

// GAIN? and OFFS? of device 1, which must be in command mode.
Calibration readCalibration(const ZarnikClient &driver);
// COMMANDMODE, GAIN?, OFFS? and RST: the calibration of a device that is
// streaming. False when there is no device 1 to ask.
bool rereadCalibration(const ZarnikClient &driver, Calibration &out);

}  // namespace zrkmon
