#include "d2xx/d2xx.h"

#include <string>

#include "core/sysutil.h"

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

#define D2XX_FN(name, params, args)     \
  FT_STATUS name params {               \
    auto fn = entryPoints.name;         \
    return fn ? fn args : D2XX_MISSING; \
  }
#include "d2xx/d2xx_functions.inc"
#undef D2XX_FN

}  // namespace d2xx
