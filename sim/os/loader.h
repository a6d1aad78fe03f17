// Loading the simulator as a host program does, for the simulator's own
// self-test: by path, from the test's folder, and looking exports up by
// name. One half per system.
#pragma once

#include <cstdint>
#include <string>

#ifdef _WIN32

#include <windows.h>
// After windows.h, which it needs.
#include <tlhelp32.h>

namespace zrksim::loader {

using Library = HMODULE;
constexpr const char *kLibraryFile = "ftd2xx.dll";
constexpr char kSeparator = '\\';

inline Library open(const std::string &path) {
  const int n = MultiByteToWideChar(CP_UTF8, 0, path.c_str(), -1, nullptr, 0);
  std::wstring wide(static_cast<size_t>(n > 0 ? n : 1), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, path.c_str(), -1, &wide[0], n);
  return LoadLibraryW(wide.c_str());
}

inline void close(Library l) { FreeLibrary(l); }

inline void *find(Library l, const char *name) { return reinterpret_cast<void *>(GetProcAddress(l, name)); }

inline std::string programFolder() {
  wchar_t path[MAX_PATH];
  const DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
  const int len = WideCharToMultiByte(CP_UTF8, 0, path, static_cast<int>(n), nullptr, 0, nullptr, nullptr);
  std::string s(static_cast<size_t>(len > 0 ? len : 0), '\0');
  if (len > 0) WideCharToMultiByte(CP_UTF8, 0, path, static_cast<int>(n), &s[0], len, nullptr, nullptr);
  return s.substr(0, s.find_last_of("\\/") + 1);
}

inline uint32_t threadId() { return GetCurrentThreadId(); }

// The threads of this process, or -1 when the system does not say.
inline int threadCount() {
  const HANDLE snap = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  if (snap == INVALID_HANDLE_VALUE) return -1;
  THREADENTRY32 e;
  e.dwSize = sizeof e;
  int n = 0;
  for (BOOL ok = Thread32First(snap, &e); ok; ok = Thread32Next(snap, &e))
    if (e.th32OwnerProcessID == GetCurrentProcessId()) ++n;
  CloseHandle(snap);
  return n;
}

}  // namespace zrksim::loader

#else

#include <dirent.h>
#include <dlfcn.h>
#include <unistd.h>

#include <climits>

namespace zrksim::loader {

using Library = void *;
constexpr const char *kLibraryFile = "libftd2xx.so";
constexpr char kSeparator = '/';

// RTLD_LOCAL: two copies of the library (the full one and the variant
// lacking an export) must not resolve each other's names.
inline Library open(const std::string &path) { return dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL); }

inline void close(Library l) { dlclose(l); }

inline void *find(Library l, const char *name) { return dlsym(l, name); }

inline std::string programFolder() {
  char path[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", path, sizeof path);
  const std::string s(path, n > 0 ? static_cast<size_t>(n) : 0);
  return s.substr(0, s.find_last_of('/') + 1);
}

inline uint32_t threadId() { return static_cast<uint32_t>(gettid()); }

// The threads of this process, or -1 when the system does not say.
inline int threadCount() {
  DIR *tasks = opendir("/proc/self/task");
  if (!tasks) return -1;
  int n = 0;
  while (const dirent *e = readdir(tasks)) n += e->d_name[0] != '.';
  closedir(tasks);
  return n;
}

}  // namespace zrksim::loader

#endif
