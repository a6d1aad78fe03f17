// --version on Windows.
#include "info.h"

#include <windows.h>

#include <cstdio>
#include <vector>

#include "d2xx_probe.h"
#include "run_host.h"
#include "text.h"

namespace zrkmon {

int printVersions() {
  std::printf("zrkmon %s\n", ZRK_VERSION_STRING);
  // Redirected output is buffered, so without the flush this line could come after the error text
  // on stderr.
  std::fflush(stdout);
  const std::wstring d2xx = checkD2xx();
  if (d2xx.empty()) return EXIT_NO_DRIVER;
  ZarnikClient driver;
  if (!driver.bind(LoadLibraryW(driverPath().c_str()))) {
    // With no missing export named, the load itself failed; its error code is read here, before
    // another call can overwrite it.
    const std::string why =
        driver.missing ? "it has no export " + std::string(driver.missing) : systemMessage(GetLastError());
    std::fprintf(stderr, "zrkmon: cannot load %s: %s\n", narrow(driverPath()).c_str(), why.c_str());
    // A library that loaded but lacks an export is still held and has to be released.
    if (driver.module) FreeLibrary(driver.module);
    return EXIT_NO_DRIVER;
  }
  std::printf("driver: %s (%s)\n", driverText(driver).c_str(), narrow(driverPath()).c_str());
  std::printf("ftd2xx.dll: %s\n", d2xxText(d2xx).c_str());
  FreeLibrary(driver.module);
  return EXIT_OK;
}

}  // namespace zrkmon
