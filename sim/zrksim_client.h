// Binds the simulator's control exports from a loaded ftd2xx.dll.
//
//   ZrkSim sim;
//   if (!sim.bind(GetModuleHandleW(L"ftd2xx.dll"))) { /* not the simulator */ }
//   sim.Reset();
//   int dev = sim.AddDevice("ZRK-8 USB");
//
// bind() fails when any export is missing, e.g. when the ftd2xx.dll found
// is FTDI's own rather than the simulator.
#pragma once

#include <windows.h>

#include "zrksim.h"

struct ZrkSim {
  // One member per control export, named without "SIM_": sim.Reset().
#define ZRKSIM_MEMBER(name) SIM_##name##_t name = nullptr;
  ZRKSIM_CONTROL_FUNCTIONS(ZRKSIM_MEMBER)
#undef ZRKSIM_MEMBER

  bool bind(HMODULE m) {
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
  static bool get(HMODULE m, const char *name, F &out) {
    FARPROC p = m ? GetProcAddress(m, name) : nullptr;
    out = reinterpret_cast<F>(reinterpret_cast<void (*)()>(p));
    return out != nullptr;
  }
};
