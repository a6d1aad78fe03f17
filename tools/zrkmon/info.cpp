#include "info.h"

#include <cstdio>
#include <vector>

#include "d2xx_probe.h"
#include "text.h"

namespace zrkmon {

namespace {

#ifdef _WIN64
constexpr const char *SIM_FOLDER = "dist/sim/x64";
#else
constexpr const char *SIM_FOLDER = "dist/sim/x86";
#endif


std::string yesNo(bool b) { return b ? "yes" : "no"; }

}  // namespace

std::wstring checkD2xx() {
  const std::string fix = std::string("copy ") + SIM_FOLDER +
                          "/ftd2xx.dll next to zrkmon.exe for the simulator, or install FTDI's D2XX driver";
  const std::wstring path = zrktools::findD2xx();
  if (path.empty()) {
    std::fprintf(stderr, "zrkmon: ftd2xx.dll is neither next to zrkmon.exe nor in System32; %s\n", fix.c_str());
    return path;
  }
  const WORD machine = zrktools::fileMachine(path);
  if (machine == zrktools::processMachine()) return path;
  std::fprintf(stderr, "zrkmon: %s is %s, zrkmon is %s; %s\n", narrow(path).c_str(), zrktools::machineName(machine),
               zrktools::machineName(zrktools::processMachine()), fix.c_str());
  return std::wstring();
}

std::string driverText(const ZarnikClient &driver) { return zrktools::driverText(driver.VERSION()); }

int printVersions() {
  std::printf("zrkmon %s\n", ZRK_VERSION_STRING);
  std::fflush(stdout);
  const std::wstring d2xx = checkD2xx();
  if (d2xx.empty()) return EXIT_NO_DRIVER;
  ZarnikClient driver;
  if (!driver.bind(LoadLibraryW(driverPath().c_str()))) {
    const std::string why =
        driver.missing ? "it has no export " + std::string(driver.missing) : systemMessage(GetLastError());
    std::fprintf(stderr, "zrkmon: cannot load %s: %s\n", narrow(driverPath()).c_str(), why.c_str());
    if (driver.module) FreeLibrary(driver.module);
    return EXIT_NO_DRIVER;
  }
  std::printf("driver: %s (%s)\n", driverText(driver).c_str(), narrow(driverPath()).c_str());
  std::printf("ftd2xx.dll: %s\n", d2xxText(d2xx).c_str());
  FreeLibrary(driver.module);
  return EXIT_OK;
}

int scanDevices() {
  const std::wstring path = checkD2xx();
  if (path.empty()) return EXIT_NO_DRIVER;
  HMODULE d2xx = LoadLibraryW(path.c_str());
  if (!d2xx) {
    std::fprintf(stderr, "zrkmon: cannot load %s: %s\n", narrow(path).c_str(), systemMessage(GetLastError()).c_str());
    return EXIT_NO_DRIVER;
  }
  std::printf("ftd2xx.dll: %s\n", d2xxText(path).c_str());
  std::vector<zrktools::ListedDevice> devices;
  unsigned long status = 0;
  const bool listed = zrktools::listDevices(d2xx, devices, status);
  FreeLibrary(d2xx);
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
    numbered += d.slot != 0;
    std::printf("%5u  %-3s  %6s  %-16s  %s\n", d.index, yesNo(d.zrk).c_str(),
                d.slot ? std::to_string(d.slot).c_str() : "-", d.serial.c_str(), d.description.c_str());
  }
  std::printf("in all: %zu device%s, %d ZRK; the driver would number %d (at most 4)\n", devices.size(),
              devices.size() == 1 ? "" : "s", zrk, numbered);
  return zrk > 0 ? EXIT_OK : EXIT_OPEN_FAILED;
}

}  // namespace zrkmon
