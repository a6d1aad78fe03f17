#include "d2xx/d2xx.h"

#include <string>

#include "core/sysutil.h"
#include "core/trace.h"

namespace d2xx {
namespace {

struct D2xxEntryPoints {
#define D2XX_FN(name, params, args) FT_STATUS(WINAPI *name) params;
#include "d2xx/d2xx_functions.inc"
#undef D2XX_FN
};

// Filled once while the driver loads, read-only afterwards.
D2xxEntryPoints entryPoints;

constexpr const wchar_t *LIBRARY_NAME = L"ftd2xx.dll";

template <class Fn>
void lookup(HMODULE library, const char *name, Fn &slot) {
  slot = library ? reinterpret_cast<Fn>(reinterpret_cast<void *>(GetProcAddress(library, name))) : nullptr;
  if (slot) return;
  TRACE("ftd2xx.dll lacks %s", name);
  std::wstring text = L"Can't find Function ";
  for (const char *c = name; *c; ++c) text += static_cast<wchar_t>(*c);
  text += L" in Library.";
  showErrorBox(text.c_str(), L"Error");
}

}  // namespace

HMODULE bind() {
  // The application folder and System32 (where FTDI's installer puts the
  // library), never the current directory or PATH: a planted ftd2xx.dll in
  // a working folder must not run code inside the host.
  HMODULE library = LoadLibraryExW(LIBRARY_NAME, nullptr, LOAD_LIBRARY_SEARCH_DEFAULT_DIRS);
  if (!library) {
    TRACE("ftd2xx.dll not loaded: error %lu", GetLastError());
    showErrorBox(LIBRARY_NAME, L"Error");
    showErrorBox(L"Cannot load FTDI library", L"Error");
  }
#define D2XX_FN(name, params, args) lookup(library, #name, entryPoints.name);
#include "d2xx/d2xx_functions.inc"
#undef D2XX_FN
  return library;
}

void unbind(HMODULE library) {
  entryPoints = D2xxEntryPoints{};
  if (library) FreeLibrary(library);
}

namespace {
// A failing call is traced with its status; a missing entry point shows
// as such.
void traceFailure(const char *name, FT_STATUS status, bool missing) {
  if (missing)
    TRACE("%s: entry point missing", name);
  else
    TRACE("%s failed: status %lu", name, status);
}
}  // namespace

#define D2XX_FN(name, params, args)                                                           \
  FT_STATUS name params {                                                                     \
    auto fn = entryPoints.name;                                                               \
    const FT_STATUS rc = fn ? fn args : D2XX_MISSING;                                         \
    if (rc != FT_OK && traceOn.load(std::memory_order_relaxed)) traceFailure(#name, rc, !fn); \
    return rc;                                                                                \
  }
#include "d2xx/d2xx_functions.inc"
#undef D2XX_FN

}  // namespace d2xx
