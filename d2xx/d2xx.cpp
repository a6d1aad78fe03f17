/*
 * Binds the D2XX functions at run time and forwards calls to them. One function list is expanded
 * three times under different D2XX_FN macros: as a table of typed pointers, as the lookups that
 * fill it, and as the public wrappers. Until bind has run, and again after unbind, the wrappers
 * find null pointers.
 */
#include "d2xx/d2xx.h"

#include <string>

#include "platform/platform.h"
#include "platform/trace.h"

namespace d2xx {
namespace {

struct D2xxEntryPoints {
#define D2XX_FN(name, params, args) FT_STATUS(D2XX_CALL *name) params;
#include "d2xx/d2xx_functions.inc"
#undef D2XX_FN
};

// Filled once while the driver loads, read-only afterwards.
D2xxEntryPoints entryPoints;

// `report`: a missing entry point is shown to the user.
template <class Fn>
void lookup(LibraryHandle library, const char *name, Fn &slot, bool report) {
  slot = reinterpret_cast<Fn>(librarySymbol(library, name));
  if (slot) return;
  TRACE(D2XX_LIBRARY_NAME " lacks %s", name);
  if (!report) return;
  std::wstring text = L"Can't find Function ";
  for (const char *c = name; *c; ++c) text += static_cast<wchar_t>(*c);
  text += L" in Library.";
  showErrorBox(text.c_str(), L"Error");
}

}  // namespace

LibraryHandle bind() {
  std::string why;
  LibraryHandle library = loadD2xxLibrary(why);
  bool reportEach = true;
  if (!library) {
    TRACE(D2XX_LIBRARY_NAME " not loaded: %s", why.c_str());
    // The result decides whether each lookup below also reports its own missing function.
    reportEach = reportD2xxNotLoaded(why);
  }
#define D2XX_FN(name, params, args) lookup(library, #name, entryPoints.name, reportEach);
#include "d2xx/d2xx_functions.inc"
#undef D2XX_FN
  return library;
}

void unbind(LibraryHandle library) {
  // Cleared before the library is released, so a later wrapper call returns D2XX_MISSING rather
  // than jumping into unloaded code.
  entryPoints = D2xxEntryPoints{};
  freeLibrary(library);
}

namespace {
// A failing call is traced with its status; a missing entry point shows
// as such.
void traceFailure(const char *name, FT_STATUS status, bool missing) {
  if (missing)
    TRACE("%s: entry point missing", name);
  else
    TRACE("%s failed: status %lu", name, static_cast<unsigned long>(status));
}
}  // namespace

// The pointer is read once, so the test and the call agree. D2XX_MISSING equals FT_OTHER_ERROR
// (18), so !fn tells the trace which of the two occurred.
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
