// libzarnik.so's entry: the dynamic loader loads the driver when a host
// links it or calls dlopen.
//
// The unload is registered with atexit rather than run as a destructor.
// A handler a library registers runs at its dlclose, and at exit() before
// the destructors of the libraries loaded after the process began (among
// them the D2XX library the driver loaded): a run the host left open is
// ended while D2XX still stands. On Linux the other threads still run at
// exit, so the unload is the same in both cases.
#include <cstdlib>

#include "driver/lifetime.h"

namespace {

void unloadDriver() { unloadSequence(false); }

__attribute__((constructor)) void loadDriver() {
  loadSequence(reinterpret_cast<void *>(&unloadDriver));
  std::atexit(unloadDriver);
}

}  // namespace
