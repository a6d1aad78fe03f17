// What zrkmon tells without a run: --version, --scan, and the check that
// ftd2xx.dll is where the driver will look for it, made before the driver
// loads (a driver without it shows message boxes that a console program
// run from a script never gets past).
#pragma once

#include <string>

#include "host.h"
#include "zarnik_client.h"

namespace zrkmon {

enum ExitCode {
  EXIT_OK = 0,
  EXIT_USAGE = 1,
  EXIT_NO_DRIVER = 2,
  EXIT_OPEN_FAILED = 3,
  EXIT_COMMAND_FAILED = 4,
  EXIT_OUTPUT_FAILED = 5
};

// Zarnik64.dll or Zarnik32.dll, in zrkmon's folder.
using zrktools::driverPath;
// The ftd2xx.dll the driver will load; empty after saying, in one line,
// that there is none of this bitness and how to get one.
std::wstring checkD2xx();

// "Zarnik64.dll 2.1, file version 2.1.0.0"
std::string driverText(const ZarnikClient &driver);
using zrktools::d2xxText;

int printVersions();
int scanDevices();

}  // namespace zrkmon
