/*
 * Finds the D2XX library, checks that it is built for the same machine type as this process, and
 * lists the devices it reports. The scan starts with that check and loads the library only when it
 * passes. Messages about failures go to stderr and the table to stdout, while the exit code tells
 * whether a ZRK was found.
 */
#include "scan.h"

#include <cstdio>
#include <vector>

#include "d2xx_probe.h"
#include "host.h"

namespace zrkmon {

namespace {

using zrktools::narrow;

// How the messages name the D2XX library, where the driver looks for it
// and where the simulator's copy comes from.
#if defined(_WIN32)
constexpr const char *D2XX_NAME = "ftd2xx.dll";
// Completes "is neither ..." in checkD2xx, hence the "nor" inside.
constexpr const char *D2XX_PLACES = "next to zrkmon.exe nor in System32";
#ifdef _WIN64
// _WIN64 reflects how zrkmon itself was built, so the hint names the copy of the matching bitness.
constexpr const char *D2XX_FIX =
    "copy dist/sim/x64/ftd2xx.dll next to zrkmon.exe for the simulator, or install FTDI's D2XX driver";
#else
constexpr const char *D2XX_FIX =
    "copy dist/sim/x86/ftd2xx.dll next to zrkmon.exe for the simulator, or install FTDI's D2XX driver";
#endif
#else
constexpr const char *D2XX_NAME = "libftd2xx.so";
constexpr const char *D2XX_PLACES = "next to zrkmon nor on the library search path";
constexpr const char *D2XX_FIX =
    "copy the simulator's libftd2xx.so (build/native/bin) next to zrkmon, or install FTDI's D2XX driver for Linux";
#endif

std::string yesNo(bool b) { return b ? "yes" : "no"; }

}  // namespace

std::wstring checkD2xx() {
  const std::wstring path = zrktools::findD2xx();
  if (path.empty()) {
    std::fprintf(stderr, "zrkmon: %s is neither %s; %s\n", D2XX_NAME, D2XX_PLACES, D2XX_FIX);
    return path;
  }
  const uint16_t machine = zrktools::fileMachine(path);
  if (machine == zrktools::processMachine()) return path;
  std::fprintf(stderr, "zrkmon: %s is %s, zrkmon is %s; %s\n", narrow(path).c_str(), zrktools::machineName(machine),
               zrktools::machineName(zrktools::processMachine()), D2XX_FIX);
  // A library of the wrong machine type gives the same empty path as a missing one, so callers
  // need to test only for empty.
  return std::wstring();
}

int scanDevices() {
  const std::wstring path = checkD2xx();
  if (path.empty()) return EXIT_NO_DRIVER;
  std::string why;
  zrktools::Library d2xx = zrktools::loadLibrary(path, why);
  if (!d2xx) {
    std::fprintf(stderr, "zrkmon: cannot load %s: %s\n", narrow(path).c_str(), why.c_str());
    return EXIT_NO_DRIVER;
  }
  std::printf("%s: %s\n", D2XX_NAME, zrktools::d2xxText(path).c_str());
  std::vector<zrktools::ListedDevice> devices;
  unsigned long status = 0;
  const bool listed = zrktools::listDevices(d2xx, devices, status);
  // The list is filled by now, so the library is released before the result is tested, on success
  // and failure alike.
  zrktools::freeLibrary(d2xx);
  if (!listed) {
    std::fprintf(stderr, "zrkmon: the device list cannot be read (D2XX status %lu)\n", status);
    return EXIT_OPEN_FAILED;
  }
  int zrk = 0, numbered = 0;
  std::printf("%5s  %-3s  %6s  %-16s  %s\n", "index", "ZRK", "device", "serial", "description");
  for (const zrktools::ListedDevice &d : devices) {
    if (!d.readable) {
      std::printf("%5u  %-3s  %6s  not readable (D2XX status %lu): OPENPORT would give -400\n", d.index, "?", "-",
                  d.status);
      continue;
    }
    zrk += d.zrk;
    // Slot 0 means the device gets no number and shows as "-". Unreadable devices skip both
    // counters but still count in the total below.
    numbered += d.slot != 0;
    std::printf("%5u  %-3s  %6s  %-16s  %s\n", d.index, yesNo(d.zrk).c_str(),
                d.slot ? std::to_string(d.slot).c_str() : "-", d.serial.c_str(), d.description.c_str());
  }
  std::printf("in all: %zu device%s, %d ZRK; the driver would number %d (at most 4)\n", devices.size(),
              devices.size() == 1 ? "" : "s", zrk, numbered);
  // An empty list, or one without a ZRK, fails even though listing worked.
  return zrk > 0 ? EXIT_OK : EXIT_OPEN_FAILED;
}

}  // namespace zrkmon
