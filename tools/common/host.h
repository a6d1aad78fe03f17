// What both host tools need of Windows around the driver: text between
// UTF-8 and the wide API, the program's folder (where the driver and the
// ftd2xx.dll it loads sit) and the UTC time stamp of a recording.
#pragma once

#include <string>

namespace zrktools {

std::wstring widen(const std::string &utf8);
std::string narrow(const std::wstring &w);  // to UTF-8

// The folder of the running .exe, with a trailing separator.
std::wstring exeFolder();

#ifdef _WIN64
constexpr const wchar_t *DRIVER_DLL = L"Zarnik64.dll";
#else
constexpr const wchar_t *DRIVER_DLL = L"Zarnik32.dll";
#endif
// The driver in the program's folder, as the tools load it.
std::wstring driverPath();

// Now as ISO 8601 UTC to the millisecond: "2024-05-01T12:00:00.123Z".
std::string isoTimeNow();

}  // namespace zrktools
