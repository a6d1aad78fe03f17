// The driver's only door to FTDI's D2XX library. Entry points are bound by
// name once at load; each wrapper below calls its entry point, or returns
// D2XX_MISSING without touching its outputs when the library lacks it, so
// callers never need to know (a missing FT_CreateDeviceInfoList leaves the
// caller's count at 0 and OPENPORT sees no devices). The integer types
// (DWORD, ULONG, ...) are those of the system's D2XX library
// (platform/<system>/types.h).
#pragma once

#include <string>

#include "platform/platform.h"

namespace d2xx {

using FT_HANDLE = void *;
using FT_STATUS = ULONG;

constexpr FT_STATUS FT_OK = 0;
constexpr FT_STATUS FT_IO_ERROR = 4;
constexpr FT_STATUS FT_OTHER_ERROR = 18;
// What a wrapper returns when the library lacks the entry point.
constexpr FT_STATUS D2XX_MISSING = FT_OTHER_ERROR;

constexpr ULONG FT_PURGE_RX = 1;
constexpr ULONG FT_PURGE_TX = 2;

// Loads the D2XX library (ftd2xx.dll, libftd2xx.so) and binds every entry
// point, reporting each problem (a message box on Windows, a line on
// standard error elsewhere). Returns the library (null when it could not be
// loaded).
LibraryHandle bind();
// Forgets the entry points and releases the library.
void unbind(LibraryHandle library);

#define D2XX_FN(name, params, args) FT_STATUS name params;
#include "d2xx/d2xx_functions.inc"
#undef D2XX_FN

}  // namespace d2xx
