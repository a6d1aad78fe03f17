/*
 * Gives the tools text conversion, paths, time, a stop flag and library loading on top of Win32.
 * Paths stay wide while other text is UTF-8, and widen and narrow convert between the two.
 * exeFolder is the base of driverPath, whose version resource driverText reads through
 * fileVersion. The handle from loadLibrary is what findSymbol and freeLibrary expect back.
 */
#include "host.h"

#include <windows.h>

#include <fcntl.h>
#include <io.h>

#include <cstdio>
#include <vector>

#include "d2xx_probe.h"

namespace zrktools {

std::wstring widen(const std::string &utf8) {
  // MultiByteToWideChar fails on a length of 0, so empty text returns first. Below, the first call
  // only measures and the second fills; with an explicit length, n counts no terminator.
  if (utf8.empty()) return {};
  const int n = MultiByteToWideChar(CP_UTF8, 0, utf8.c_str(), static_cast<int>(utf8.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, utf8.c_str(), static_cast<int>(utf8.size()), &out[0], n);
  return out;
}

std::string narrow(const std::wstring &w) {
  if (w.empty()) return {};
  const int n = WideCharToMultiByte(CP_UTF8, 0, w.c_str(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w.c_str(), static_cast<int>(w.size()), &out[0], n, nullptr, nullptr);
  return out;
}

std::wstring exeFolder() {
  std::vector<wchar_t> path(MAX_PATH);
  for (;;) {
    const DWORD n = GetModuleFileNameW(nullptr, path.data(), static_cast<DWORD>(path.size()));
    // A result equal to the buffer size means the path was cut, so the buffer doubles (260, 520,
    // ...) and the call repeats.
    if (n < path.size()) {
      std::wstring p(path.data(), n);
      return p.substr(0, p.find_last_of(L"\\/") + 1);
    }
    path.resize(path.size() * 2);
  }
}

std::wstring driverPath() { return exeFolder() + DRIVER_DLL; }

std::string driverText(double version) {
  const FileVersion v = fileVersion(driverPath());
  char text[32];
  std::snprintf(text, sizeof text, "%.7g", version);
  return narrow(DRIVER_DLL) + " " + text + ", file version " + (v.found ? v.version : "unknown");
}

std::string isoTimeNow() {
  SYSTEMTIME t;
  GetSystemTime(&t);
  char text[32];
  std::snprintf(text, sizeof text, "%04u-%02u-%02uT%02u:%02u:%02u.%03uZ", t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute,
                t.wSecond, t.wMilliseconds);
  return text;
}

// The counter's frequency is at most a few GHz, so the remainder's product
// stays within 64 bits.
uint64_t monotonicNanos() {
  static const uint64_t frequency = [] {
    LARGE_INTEGER f;
    QueryPerformanceFrequency(&f);
    return static_cast<uint64_t>(f.QuadPart);
  }();
  LARGE_INTEGER v;
  QueryPerformanceCounter(&v);
  const uint64_t t = static_cast<uint64_t>(v.QuadPart);
  // Scaling t in one step would overflow after about half an hour at 10,000,000 ticks per second.
  // Split, 25,000,001 ticks give 2,000,000,000 + 500,000,100 ns.
  return t / frequency * 1000000000u + t % frequency * 1000000000u / frequency;
}

// A manual-reset event, unset at first: once raised it stays set, so later waits see it too.
StopSignal::StopSignal() : impl_(CreateEventW(nullptr, TRUE, FALSE, nullptr)) {}
StopSignal::~StopSignal() { CloseHandle(static_cast<HANDLE>(impl_)); }
void StopSignal::raise() { SetEvent(static_cast<HANDLE>(impl_)); }
bool StopSignal::waitFor(unsigned ms) { return WaitForSingleObject(static_cast<HANDLE>(impl_), ms) == WAIT_OBJECT_0; }

FILE *openFile(const std::wstring &path, const char *mode) { return _wfopen(path.c_str(), widen(mode).c_str()); }

FILE *binaryStdout() {
  _setmode(_fileno(stdout), _O_BINARY);
  return stdout;
}

bool removeFile(const std::wstring &path) { return DeleteFileW(path.c_str()) != 0; }

std::string systemMessage(unsigned long error) {
  wchar_t *text = nullptr;
  // With ALLOCATE_BUFFER the system stores the address of a new buffer in text, which LocalFree
  // must release; text stays null when there is no message.
  FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                 error, 0, reinterpret_cast<wchar_t *>(&text), 0, nullptr);
  std::string out = text ? narrow(text) : std::string();
  if (text) LocalFree(text);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' ')) out.pop_back();
  char code[32];
  std::snprintf(code, sizeof code, "error %lu", error);
  return code + (out.empty() ? "" : " (" + out + ")");
}

Library loadLibrary(const std::wstring &path, std::string &why) {
  HMODULE m = LoadLibraryW(path.c_str());
  if (!m) why = systemMessage(GetLastError());
  return m;
}

void freeLibrary(Library library) { FreeLibrary(static_cast<HMODULE>(library)); }

void *findSymbol(Library library, const char *name) {
  return reinterpret_cast<void *>(GetProcAddress(static_cast<HMODULE>(library), name));
}

}  // namespace zrktools
