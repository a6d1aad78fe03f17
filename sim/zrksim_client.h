// Binds the simulator's control exports from a loaded ftd2xx.dll (Windows)
// or libftd2xx.so (Linux).
//
//   ZrkSim sim;
//   if (!sim.bind(GetModuleHandleW(L"ftd2xx.dll"))) { /* not the simulator */ }
//   // Linux: sim.bind(dlopen("libftd2xx.so", RTLD_NOW | RTLD_NOLOAD))
//   sim.Reset();
//   int dev = sim.AddDevice("ZRK-8 USB");
//
// bind() fails when any export is missing, e.g. when the library found is
// FTDI's own rather than the simulator.
#pragma once

#ifdef _WIN32
#include <windows.h>
#else
#include <dlfcn.h>
#endif

#include "zrksim.h"

struct ZrkSim {
#ifdef _WIN32
  using Library = HMODULE;
#else
  using Library = void *;  // a handle from dlopen
#endif

  // One member per control export, named without "SIM_": sim.Reset().
#define ZRKSIM_MEMBER(name) SIM_##name##_t name = nullptr;
  ZRKSIM_CONTROL_FUNCTIONS(ZRKSIM_MEMBER)
#undef ZRKSIM_MEMBER

  bool bind(Library m) {
    bool ok = m != nullptr;
#define ZRKSIM_BIND(name) ok &= get(m, "SIM_" #name, name);
    ZRKSIM_CONTROL_FUNCTIONS(ZRKSIM_BIND)
#undef ZRKSIM_BIND
    return ok;
  }

 private:
  // Through void(*)(): the one function pointer type GCC lets any other
  // be cast from and to without -Wcast-function-type.
  template <class F>
  static bool get(Library m, const char *name, F &out) {
#ifdef _WIN32
    FARPROC p = m ? GetProcAddress(m, name) : nullptr;
    out = reinterpret_cast<F>(reinterpret_cast<void (*)()>(p));
#else
    out = reinterpret_cast<F>(m ? dlsym(m, name) : nullptr);
#endif
    return out != nullptr;
  }
};
