// What zrkmon tells of the driver and the D2XX library: their texts for
// the run's header, and --version (info.cpp on Windows, linux_main.cpp on
// Linux; run_host.h). --scan and the check that the D2XX library is where
// the driver will look for it are in scan.h.
#pragma once

#include <string>

#include "host.h"
#include "scan.h"
#include "zarnik_client.h"

namespace zrkmon {

// Zarnik64.dll, Zarnik32.dll or libzarnik.so, in zrkmon's folder.
using zrktools::driverPath;

// "Zarnik64.dll 2.1, file version 2.1.0.0"
inline std::string driverText(const ZarnikClient &driver) { return zrktools::driverText(driver.VERSION()); }
using zrktools::d2xxText;

}  // namespace zrkmon
