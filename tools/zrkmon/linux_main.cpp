// zrkmon on Linux (run_host.h): the same command line, checks, run and
// files as on Windows (zrkmon.cpp), over libzarnik.so and libftd2xx.so.
// What differs: Ctrl+C is a signal, the default delivery needs no loop
// (the driver delivers on a thread of its own, as in the cross-thread
// mode), the D2XX library is found by its path, and --version has no
// version resources to read.
#include <dlfcn.h>
#include <pthread.h>
#include <signal.h>

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "info.h"
#include "run_host.h"
#include "scan.h"
#include "zarnik_client.h"

namespace zrkmon {

namespace {

using zrktools::narrow;

constexpr const char *D2XX_LABEL = "libftd2xx.so";

zrktools::StopSignal &ctrlC() {
  static zrktools::StopSignal signal;
  return signal;
}

std::atomic<MarkerHook> markerHook{nullptr};

}  // namespace

// SIGINT, SIGTERM and SIGUSR1 are blocked before any other thread starts,
// so every thread (the driver's too) inherits the mask and none has its
// sleeps or reads cut short by them; one thread takes them with sigwait
// and raises the stop, or inserts a marker, which nothing in a signal
// handler could do safely. A SIGUSR1 while no run takes markers is
// dropped (its default would end the process).
void catchCtrlC() {
  static sigset_t stops;
  sigemptyset(&stops);
  sigaddset(&stops, SIGINT);
  sigaddset(&stops, SIGTERM);
  sigaddset(&stops, SIGUSR1);
  pthread_sigmask(SIG_BLOCK, &stops, nullptr);
  std::thread([] {
    for (int taken = 0;;) {
      if (sigwait(&stops, &taken) != 0) continue;
      if (taken != SIGUSR1)
        ctrlC().raise();
      else if (const MarkerHook hook = markerHook.load())
        hook("SIGUSR1");
    }
  }).detach();
}

void catchMarkers(MarkerHook onMarker) { markerHook.store(onMarker); }

std::string markerSignalHint() { return "kill -USR1 " + std::to_string(getpid()); }

bool waitForCtrlC(unsigned ms) { return ctrlC().waitFor(ms); }

const char *const DEFAULT_DELIVERY = "cross-thread";

void runCallerThread(double endAt) { waitForEnd(endAt); }

// The loader knows the library the driver loaded by its file: RTLD_NOLOAD
// hands out that one (the simulator's state is in it) and never a copy.
zrktools::Library loadedD2xx(const std::wstring &path) {
  return dlopen(narrow(path).c_str(), RTLD_NOW | RTLD_NOLOAD);
}

void releaseD2xx(zrktools::Library d2xx) {
  if (d2xx) dlclose(d2xx);
}

int printVersions() {
  std::printf("zrkmon %s\n", ZRK_VERSION_STRING);
  std::fflush(stdout);
  const std::wstring d2xx = checkD2xx();
  if (d2xx.empty()) return EXIT_NO_DRIVER;
  std::string why;
  ZarnikClient driver;
  if (!driver.bind(zrktools::loadLibrary(driverPath(), why))) {
    if (driver.missing) why = "it has no export " + std::string(driver.missing);
    std::fprintf(stderr, "zrkmon: cannot load %s: %s\n", narrow(driverPath()).c_str(), why.c_str());
    if (driver.module) zrktools::freeLibrary(driver.module);
    return EXIT_NO_DRIVER;
  }
  std::printf("driver: %s (%s)\n", driverText(driver).c_str(), narrow(driverPath()).c_str());
  std::printf("%s: %s\n", D2XX_LABEL, d2xxText(d2xx).c_str());
  zrktools::freeLibrary(driver.module);
  return EXIT_OK;
}

}  // namespace zrkmon

// The options are parsed as on Windows, from wide text (UTF-8 here).
int main(int argc, char **argv) {
  std::vector<std::wstring> args;
  for (int i = 0; i < argc; ++i) args.push_back(zrktools::widen(argv[i]));
  std::vector<wchar_t *> wide;
  for (std::wstring &a : args) wide.push_back(a.data());
  return zrkmon::zrkmonMain(argc, wide.data());
}
