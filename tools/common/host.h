// What both host tools need of the system around the driver: text between
// UTF-8 and the wide API, the program's folder (where the driver and the
// D2XX library it loads sit), files by wide path, loading a library and
// the UTC time stamp of a recording. host.cpp is the Windows side,
// host_posix.cpp the Linux one (where zrkmon is built too).
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

namespace zrktools {

std::wstring widen(const std::string &utf8);
std::string narrow(const std::wstring &w);  // to UTF-8

// The folder of the running .exe, with a trailing separator.
std::wstring exeFolder();

#if defined(_WIN64)
constexpr const wchar_t *DRIVER_DLL = L"Zarnik64.dll";
#elif defined(_WIN32)
constexpr const wchar_t *DRIVER_DLL = L"Zarnik32.dll";
#else
constexpr const wchar_t *DRIVER_DLL = L"libzarnik.so";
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

// fopen of a wide path (on Linux the path's UTF-8).
FILE *openFile(const std::wstring &path, const char *mode);
// Standard output for bytes as they are (Windows' C library would turn
// each \n into \r\n), for a recording written there.
FILE *binaryStdout();
// Deletes a file by wide path; false when it could not be.
bool removeFile(const std::wstring &path);

// The system's text for an error code (GetLastError, errno): "error 2 (...)".
std::string systemMessage(unsigned long error);

// A monotonic clock in nanoseconds (QueryPerformanceCounter, or
// CLOCK_MONOTONIC), for the capture's time stamps.
uint64_t monotonicNanos();

// A flag one thread raises and another waits for with a timeout (an event
// on Windows, a condition variable on the monotonic clock on Linux); the
// tools' threads stop on it.
class StopSignal {
 public:
  StopSignal();
  ~StopSignal();
  StopSignal(const StopSignal &) = delete;
  StopSignal &operator=(const StopSignal &) = delete;
  void raise();
  // True once raised; false when `ms` passed first.
  bool waitFor(unsigned ms);

 private:
  void *impl_;
};

// A loaded library (HMODULE, or a dlopen handle), by path; null when it
// cannot be loaded, with the reason in `why`.
using Library = void *;
Library loadLibrary(const std::wstring &path, std::string &why);
void freeLibrary(Library library);
void *findSymbol(Library library, const char *name);

}  // namespace zrktools
