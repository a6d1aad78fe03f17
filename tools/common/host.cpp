#include "host.h"

#include <windows.h>

#include <cstdio>
#include <vector>

#include "d2xx_probe.h"

namespace zrktools {

std::wstring widen(const std::string &utf8) {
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
    if (n < path.size()) {
      std::wstring p(path.data(), n);
      return p.substr(0, p.find_last_of(L"\\/") + 1);
    }
    path.resize(path.size() * 2);
  }
}

std::wstring driverPath() { return exeFolder() + DRIVER_DLL; }

std::string fileText(const std::wstring &path) {
  const FileVersion v = fileVersion(path);
  if (!v.found) return "no version resource";
  return "file version " + v.version + (v.description.empty() ? "" : ", " + v.description);
}

std::string driverText(double version) {
  const FileVersion v = fileVersion(driverPath());
  char text[32];
  std::snprintf(text, sizeof text, "%.7g", version);
  return narrow(DRIVER_DLL) + " " + text + ", file version " + (v.found ? v.version : "unknown");
}

std::string d2xxText(const std::wstring &path) { return narrow(path) + ", " + fileText(path); }

std::string isoTimeNow() {
  SYSTEMTIME t;
  GetSystemTime(&t);
  char text[32];
  std::snprintf(text, sizeof text, "%04u-%02u-%02uT%02u:%02u:%02u.%03uZ", t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute,
                t.wSecond, t.wMilliseconds);
  return text;
}

}  // namespace zrktools
