// What zrkmon tells without a run: --version, --scan, and the check that
// ftd2xx.dll is where the driver will look for it, made before the driver
// loads (a driver without it shows message boxes that a console program
// run from a script never gets past).
#pragma once

#include <string>

#include "host.h"
#include "scan.h"
#include "zarnik_client.h"

namespace zrkmon {

// Zarnik64.dll or Zarnik32.dll, in zrkmon's folder.
using zrktools::driverPath;

// "Zarnik64.dll 2.1, file version 2.1.0.0"
std::string driverText(const ZarnikClient &driver);
using zrktools::d2xxText;

int printVersions();

}  // namespace zrkmon
