// zrkmon on Linux: the same command line (options.cpp), the same check
// of the D2XX library and --scan (scan.cpp) and the same CSV writer
// (tools/common/recording) as on Windows, over libftd2xx.so.
//
// The run itself needs the driver's Linux build, libzarnik.so, next to
// zrkmon, and the host side of its delivery modes there (the Windows
// default mode delivers through this thread's window messages). Until
// that is in place a run stops, as on Windows when the driver cannot be
// loaded, with exit status 2, after the checks that come before loading
// the driver (D2XX found, output files writable).
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "host.h"
#include "options.h"
#include "recording.h"
#include "scan.h"
#include "zarnik.h"

using namespace zrkmon;
using zrktools::narrow;

namespace {

constexpr const char *D2XX_LABEL = "libftd2xx.so";

// The driver, loaded from zrkmon's folder; null after saying why not.
zrktools::Library loadDriver() {
  std::string why;
  zrktools::Library driver = zrktools::loadLibrary(zrktools::driverPath(), why);
  if (!driver) std::fprintf(stderr, "zrkmon: cannot load %s: %s\n", narrow(zrktools::driverPath()).c_str(), why.c_str());
  return driver;
}

int printVersions() {
  std::printf("zrkmon %s\n", ZRK_VERSION_STRING);
  std::fflush(stdout);
  const std::wstring d2xx = checkD2xx();
  if (d2xx.empty()) return EXIT_NO_DRIVER;
  zrktools::Library driver = loadDriver();
  if (!driver) return EXIT_NO_DRIVER;
  using VersionFn = float (*)();
  const auto version = reinterpret_cast<VersionFn>(zrktools::findSymbol(driver, "VERSION"));
  if (!version) {
    std::fprintf(stderr, "zrkmon: cannot load %s: it has no export VERSION\n", narrow(zrktools::driverPath()).c_str());
    zrktools::freeLibrary(driver);
    return EXIT_NO_DRIVER;
  }
  std::printf("driver: %s (%s)\n", zrktools::driverText(version()).c_str(), narrow(zrktools::driverPath()).c_str());
  std::printf("%s: %s\n", D2XX_LABEL, zrktools::d2xxText(d2xx).c_str());
  zrktools::freeLibrary(driver);
  return EXIT_OK;
}

// Both files are made before the driver loads, so that a path that cannot
// be written is told at once; a run that never started leaves neither.
bool outputsWritable(const Options &o) {
  bool ok = true;
  zrktools::Recording csv;
  std::string why;
  if (!o.csv.empty()) {
    ok = csv.open(o.csv, {o.wide, o.separator}, why);
    if (!ok) std::fprintf(stderr, "zrkmon: cannot write --csv %s: %s\n", narrow(o.csv).c_str(), why.c_str());
    csv.close();
  }
  FILE *plot = ok && !o.plot.empty() ? zrktools::openFile(o.plot, "wb") : nullptr;
  if (ok && !o.plot.empty() && !plot) {
    std::fprintf(stderr, "zrkmon: cannot write --plot %s: %s\n", narrow(o.plot).c_str(), std::strerror(errno));
    ok = false;
  }
  if (plot) std::fclose(plot);
  for (const std::wstring *path : {&o.csv, &o.plot})
    if (!path->empty()) std::remove(narrow(*path).c_str());
  return ok;
}

int monitor(const Options &o) {
  if (checkD2xx().empty()) return EXIT_NO_DRIVER;
  if (!outputsWritable(o)) return EXIT_OUTPUT_FAILED;
  zrktools::Library driver = loadDriver();
  if (!driver) return EXIT_NO_DRIVER;
  std::fprintf(stderr, "zrkmon: this build runs no capture on Linux yet (--scan and --version work)\n");
  zrktools::freeLibrary(driver);
  return EXIT_NO_DRIVER;
}

}  // namespace

int main(int argc, char **argv) {
  // The options are parsed as on Windows, from wide text (UTF-8 here).
  std::vector<std::wstring> args;
  for (int i = 0; i < argc; ++i) args.push_back(zrktools::widen(argv[i]));
  std::vector<wchar_t *> wide;
  for (std::wstring &a : args) wide.push_back(a.data());
  Options options;
  if (!parseOptions(argc, wide.data(), options)) return EXIT_USAGE;
  switch (options.action) {
    case Options::Help:
      std::fputs(USAGE, stdout);
      return EXIT_OK;
    case Options::Version:
      return printVersions();
    case Options::Scan:
      return scanDevices();
    case Options::Monitor:
      break;
  }
  return monitor(options);
}
