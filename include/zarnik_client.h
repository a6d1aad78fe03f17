// zarnik_client.h - binds the driver's exports from a loaded Zarnik64.dll /
// Zarnik32.dll (or libzarnik.so on Linux), for C++ hosts that load the
// driver at run time.
//
//   ZarnikClient zrk;
//   if (!zrk.bind(LoadLibraryW(L"Zarnik64.dll"))) {
//     /* zrk.missing names the first export not found (null: no module) */
//   }
//   // Linux: zrk.bind(dlopen("./libzarnik.so", RTLD_NOW))
//   zrk.INITIALISE(onSample);
//   intptr_t rc = zrk.OPENPORT();
//
// The 32-bit driver exports its stdcall functions undecorated, so the same
// names bind in both bitnesses. bind() does not take ownership of the
// module: the host frees it.
#pragma once

#ifdef _WIN32
#include <windows.h>
#else
#include <dlfcn.h>
#endif

#include "zarnik.h"

// Every export, one line each: X(pointer type, name). The first eleven are
// in every driver; the sample queue and RESULTTEXT came later, and a host
// that also runs with an older driver may do without them.
#define ZARNIK_CLIENT_BASE_EXPORTS(X)    \
  X(ZRK_NoArgFn, CLOSEPORT)              \
  X(ZRK_NoArgFn, COMMANDMODE)            \
  X(ZRK_NoArgFn, CONFIGCAL)              \
  X(ZRK_NoArgFn, DEVICECOUNT)            \
  X(ZRK_ExecuteFn, EXECUTECOMMAND)       \
  X(ZRK_InitialiseFn, INITIALISE)        \
  X(ZRK_NoArgFn, OPENPORT)               \
  X(ZRK_ReadFn, READCOMMAND)             \
  X(ZRK_NoArgFn, SETCROSSTHREADCALLBACK) \
  X(ZRK_VersionFn, VERSION)              \
  X(ZRK_WriteFn, WRITECOMMAND)

#define ZARNIK_CLIENT_LATER_EXPORTS(X) \
  X(ZRK_SetQueueModeFn, SETQUEUEMODE)  \
  X(ZRK_ReadSamplesFn, READSAMPLES)    \
  X(ZRK_NoArgFn, LOSTSAMPLES)          \
  X(ZRK_ResultTextFn, RESULTTEXT)      \
  X(ZRK_IntFn, SETSTREAMDEVICES)       \
  X(ZRK_ReadToFn, READCOMMANDTO)       \
  X(ZRK_WriteToFn, WRITECOMMANDTO)     \
  X(ZRK_ExecuteToFn, EXECUTECOMMANDTO) \
  X(ZRK_DeviceInfoFn, DEVICEINFO)      \
  X(ZRK_ReadBlockFn, READBLOCK)        \
  X(ZRK_ClockFn, DRIVERCLOCK)          \
  X(ZRK_IntFn, INSERTMARKER)

#define ZARNIK_CLIENT_EXPORTS(X) ZARNIK_CLIENT_BASE_EXPORTS(X) ZARNIK_CLIENT_LATER_EXPORTS(X)

struct ZarnikClient {
#ifdef _WIN32
  using Library = HMODULE;
#else
  using Library = void *;  // a handle from dlopen
#endif
  Library module = nullptr;
  const char *missing = nullptr;

#define ZARNIK_CLIENT_SLOT(type, name) type name = nullptr;
  ZARNIK_CLIENT_EXPORTS(ZARNIK_CLIENT_SLOT)
#undef ZARNIK_CLIENT_SLOT

  // Fills every slot from m; false when m is null or an export is missing.
  bool bind(Library m) { return bindBase(m) && !missing; }

  // Fills every slot m has; false when m is null or one of the first
  // eleven is missing. The later slots m lacks stay null (and `missing`
  // names the first of them).
  bool bindBase(Library m) {
    module = m;
    missing = nullptr;
    bool ok = m != nullptr;
#define ZARNIK_CLIENT_BIND(type, name) ok &= get(m, #name, name);
    ZARNIK_CLIENT_BASE_EXPORTS(ZARNIK_CLIENT_BIND)
#undef ZARNIK_CLIENT_BIND
#define ZARNIK_CLIENT_BIND_LATER(type, name) get(m, #name, name);
    ZARNIK_CLIENT_LATER_EXPORTS(ZARNIK_CLIENT_BIND_LATER)
#undef ZARNIK_CLIENT_BIND_LATER
    return ok;
  }

  // The sample queue: SETQUEUEMODE, READSAMPLES and LOSTSAMPLES.
  bool hasQueue() const { return SETQUEUEMODE && READSAMPLES && LOSTSAMPLES; }
  // Several devices, block reads, times and markers.
  bool hasBlocks() const {
    return SETSTREAMDEVICES && READCOMMANDTO && WRITECOMMANDTO && EXECUTECOMMANDTO && DEVICEINFO && READBLOCK &&
           DRIVERCLOCK && INSERTMARKER;
  }

 private:
  // Through void(*)(): the one function pointer type GCC lets any other
  // be cast from and to without -Wcast-function-type.
  template <class F>
  bool get(Library m, const char *name, F &out) {
#ifdef _WIN32
    FARPROC p = m ? GetProcAddress(m, name) : nullptr;
    out = reinterpret_cast<F>(reinterpret_cast<void (*)()>(p));
#else
    out = reinterpret_cast<F>(m ? dlsym(m, name) : nullptr);
#endif
    if (!out && m && !missing) missing = name;
    return out != nullptr;
  }
};
