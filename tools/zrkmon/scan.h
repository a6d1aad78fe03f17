// What zrkmon tells from the D2XX library alone, without the driver: the
// check that the library is where the driver will look for it, made
// before the driver loads (a Windows driver without it shows message
// boxes that a console program run from a script never gets past), and
// --scan. Built for Windows and Linux alike.
#pragma once

#include <string>

namespace zrkmon {

enum ExitCode {
  EXIT_OK = 0,
  EXIT_USAGE = 1,
  EXIT_NO_DRIVER = 2,
  EXIT_OPEN_FAILED = 3,
  EXIT_COMMAND_FAILED = 4,
  EXIT_OUTPUT_FAILED = 5
};

// The ftd2xx.dll (libftd2xx.so) the driver will load; empty after saying,
// in one line, that there is none of this bitness and how to get one.
std::wstring checkD2xx();

int scanDevices();

}  // namespace zrkmon
