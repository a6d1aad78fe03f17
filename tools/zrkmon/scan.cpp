#include "scan.h"

#include <cstdio>
#include <vector>

#include "d2xx_probe.h"
#include "host.h"

namespace zrkmon {

namespace {

using zrktools::narrow;

// How the messages name the D2XX library and where the driver looks for
// it. The fix names the simulator of the SDK archive zrkmon came in, by
// its full path, when zrkmon still sits in that tree; otherwise the
// archive's folder for it (a build puts the simulator next to zrkmon, so
// its users never see this).
#if defined(_WIN32)
constexpr const char *D2XX_NAME = "ftd2xx.dll";
constexpr const char *D2XX_PLACES = "next to zrkmon.exe nor in System32";
#ifdef _WIN64
constexpr const char *ARCHIVE_SIMULATOR = "sim\\x64\\ftd2xx.dll";
#else
constexpr const char *ARCHIVE_SIMULATOR = "sim\\x86\\ftd2xx.dll";
#endif

std::string d2xxFix() {
  const std::wstring simulator = zrktools::archiveSimulator();
  const std::string copy = simulator.empty() ? std::string("the SDK's ") + ARCHIVE_SIMULATOR : narrow(simulator);
  return "copy " + copy + " next to zrkmon.exe for the simulator, or install FTDI's D2XX driver";
}
#else
constexpr const char *D2XX_NAME = "libftd2xx.so";
constexpr const char *D2XX_PLACES = "next to zrkmon nor on the library search path";

std::string d2xxFix() {
  const std::string simulator = narrow(zrktools::archiveSimulator());
  const std::string folder = simulator.substr(0, simulator.find_last_of('/'));
  if (simulator.empty())
    return "for the simulator put the SDK's sim/ folder on LD_LIBRARY_PATH, or install FTDI's D2XX driver for Linux";
  return "for the simulator run zrkmon with LD_LIBRARY_PATH=" + folder + ", or install FTDI's D2XX driver for Linux";
}
#endif

std::string yesNo(bool b) { return b ? "yes" : "no"; }

}  // namespace

std::wstring checkD2xx() {
  const std::wstring path = zrktools::findD2xx();
  if (path.empty()) {
    std::fprintf(stderr, "zrkmon: %s is neither %s; %s\n", D2XX_NAME, D2XX_PLACES, d2xxFix().c_str());
    return path;
  }
  const uint16_t machine = zrktools::fileMachine(path);
  if (machine == zrktools::processMachine()) return path;
  std::fprintf(stderr, "zrkmon: %s is %s, zrkmon is %s; %s\n", narrow(path).c_str(), zrktools::machineName(machine),
               zrktools::machineName(zrktools::processMachine()), d2xxFix().c_str());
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
