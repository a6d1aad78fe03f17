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

// How a recording's header and --version name the files in use:
// "file version 2.1.0.0, <its description>" (or "no version resource"),
// "Zarnik64.dll 2.1, file version 2.1.0.0" for the driver of `version`
// (its VERSION()), "C:\...\ftd2xx.dll, file version ..." for D2XX.
std::string fileText(const std::wstring &path);
std::string driverText(double version);
std::string d2xxText(const std::wstring &path);

// Now as ISO 8601 UTC to the millisecond: "2024-05-01T12:00:00.123Z".
std::string isoTimeNow();

}  // namespace zrktools
