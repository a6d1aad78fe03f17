// The simulator on Windows: the stand-in ftd2xx.dll.
#include <windows.h>

#include <atomic>

#include "os.h"

namespace zrksim::os {

namespace {

SRWLOCK g_lock = SRWLOCK_INIT;

// Set when the DLL is being unloaded. Threads check it on every wake;
// DllMain must not wait for them (the loader lock would deadlock).
std::atomic<bool> g_unloading{false};

// Namespace-scope state is made while the DLL loads. A function-local
// static would be guarded through pthread_once of the static winpthreads,
// which gives the first calling thread a handle and an event that outlive
// the unload.
const uint64_t g_qpcFrequency = [] {
  LARGE_INTEGER v;
  QueryPerformanceFrequency(&v);
  return static_cast<uint64_t>(v.QuadPart);
}();

// Windows announces every device arrival and removal to all top-level
// windows with this WM_DEVICECHANGE code (dbt.h); hosts such as the ZRK
// driver reopen their devices on it.
constexpr WPARAM kDevNodesChanged = 0x0007;

struct ThreadStart {
  void (*body)();
  HMODULE self;
};

// The thread holds a reference on the DLL for as long as it runs, so a
// FreeLibrary cannot unmap the code under it; it drops the reference on
// the way out.
DWORD WINAPI threadMain(void *p) {
  const ThreadStart start = *static_cast<ThreadStart *>(p);
  delete static_cast<ThreadStart *>(p);
  start.body();
  if (start.self) FreeLibraryAndExitThread(start.self, 0);
  return 0;
}

BOOL CALLBACK postIfOurs(HWND window, LPARAM post) {
  using GetOwnerFn = DWORD(WINAPI *)(HWND, LPDWORD);
  using PostFn = BOOL(WINAPI *)(HWND, UINT, WPARAM, LPARAM);
  auto *fns = reinterpret_cast<void **>(post);
  DWORD process = 0;
  reinterpret_cast<GetOwnerFn>(fns[0])(window, &process);
  if (process == GetCurrentProcessId()) reinterpret_cast<PostFn>(fns[1])(window, WM_DEVICECHANGE, kDevNodesChanged, 0);
  return TRUE;
}

std::string narrow(const std::wstring &w) {
  const int n = WideCharToMultiByte(CP_UTF8, 0, w.c_str(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(n > 0 ? n : 0), '\0');
  if (n > 0) WideCharToMultiByte(CP_UTF8, 0, w.c_str(), static_cast<int>(w.size()), &out[0], n, nullptr, nullptr);
  return out;
}

std::string systemMessage(DWORD error) {
  char text[256] = {};
  const DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error, 0, text,
                                 sizeof text, nullptr);
  std::string out(text, n);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' ' || out.back() == '.'))
    out.pop_back();
  return "error " + std::to_string(error) + (out.empty() ? "" : ": " + out);
}

bool readFile(const std::wstring &path, std::string &text, DWORD &error, size_t maxBytes) {
  HANDLE f =
      CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (f == INVALID_HANDLE_VALUE) {
    error = GetLastError();
    return false;
  }
  bool ok = true;
  char buf[4096];
  for (;;) {
    DWORD got = 0;
    if (!ReadFile(f, buf, sizeof buf, &got, nullptr)) {
      error = GetLastError();
      ok = false;
      break;
    }
    if (got == 0) break;
    text.append(buf, got);
    if (text.size() > maxBytes) {
      error = ERROR_FILE_TOO_LARGE;
      ok = false;
      break;
    }
  }
  CloseHandle(f);
  return ok;
}

// ZRKSIM_SCENARIO when it is set (set but empty: no scenario at all), else
// zrksim.zrk next to this DLL when that file exists, for programs started
// from an IDE, which do not inherit a shell's environment. False: none.
bool scenarioPath(std::wstring &path) {
  wchar_t buf[MAX_PATH * 2];
  SetLastError(0);
  const DWORD n = GetEnvironmentVariableW(L"ZRKSIM_SCENARIO", buf, MAX_PATH * 2);
  if (n >= MAX_PATH * 2) {
    report("ZRKSIM_SCENARIO is too long; starting with no devices");
    return false;
  }
  if (n > 0) {
    path.assign(buf, n);
    return true;
  }
  if (GetLastError() != ERROR_ENVVAR_NOT_FOUND) return false;
  HMODULE self = nullptr;
  if (!GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                          reinterpret_cast<LPCWSTR>(&scenarioPath), &self))
    return false;
  const DWORD len = GetModuleFileNameW(self, buf, MAX_PATH * 2);
  if (len == 0 || len >= MAX_PATH * 2) return false;
  std::wstring dll(buf, len);
  path = dll.substr(0, dll.find_last_of(L"\\/") + 1) + L"zrksim.zrk";
  const DWORD attributes = GetFileAttributesW(path.c_str());
  return attributes != INVALID_FILE_ATTRIBUTES && !(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

}  // namespace

void lock() { AcquireSRWLockExclusive(&g_lock); }
void unlock() { ReleaseSRWLockExclusive(&g_lock); }

uint64_t nowMicros() {
  LARGE_INTEGER v;
  QueryPerformanceCounter(&v);
  const uint64_t t = static_cast<uint64_t>(v.QuadPart);
  const uint64_t f = g_qpcFrequency;
  return t / f * 1000000u + t % f * 1000000u / f;
}

void sleepMillis(uint32_t ms) { Sleep(ms); }
void yieldThread() { SwitchToThread(); }
uint32_t currentThreadId() { return GetCurrentThreadId(); }

bool startThread(void (*body)()) {
  HMODULE self = nullptr;
  GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS, reinterpret_cast<LPCWSTR>(&threadMain), &self);
  auto *start = new ThreadStart{body, self};
  HANDLE t = CreateThread(nullptr, 0, threadMain, start, 0, nullptr);
  if (!t) {
    delete start;
    if (self) FreeLibrary(self);
    return false;
  }
  CloseHandle(t);
  return true;
}

bool unloading() { return g_unloading.load(std::memory_order_acquire); }

ScenarioSource readScenario(std::string &name, std::string &text, std::string &why, size_t maxBytes) {
  std::wstring path;
  if (!scenarioPath(path)) return ScenarioSource::None;
  name = narrow(path);
  DWORD error = 0;
  if (readFile(path, text, error, maxBytes)) return ScenarioSource::Read;
  why = systemMessage(error);
  return ScenarioSource::Unreadable;
}

void report(const std::string &text) {
  const std::string line = "zrksim: " + text + "\n";
  OutputDebugStringA(line.c_str());
  HANDLE err = GetStdHandle(STD_ERROR_HANDLE);
  if (err && err != INVALID_HANDLE_VALUE) {
    DWORD written = 0;
    WriteFile(err, line.data(), static_cast<DWORD>(line.size()), &written, nullptr);
  }
}

// Limited to this process: other programs sharing the desktop (other tests
// under Wine) are not told about devices that exist only in this
// simulator. user32 is looked up, not imported: a process without it has
// no windows to tell.
void announceDeviceChange() {
  HMODULE user32 = GetModuleHandleW(L"user32.dll");
  if (!user32) return;
  using EnumFn = BOOL(WINAPI *)(WNDENUMPROC, LPARAM);
  auto enumWindows = reinterpret_cast<EnumFn>(reinterpret_cast<void *>(GetProcAddress(user32, "EnumWindows")));
  void *fns[2] = {reinterpret_cast<void *>(GetProcAddress(user32, "GetWindowThreadProcessId")),
                  reinterpret_cast<void *>(GetProcAddress(user32, "PostMessageW"))};
  if (!enumWindows || !fns[0] || !fns[1]) return;
  enumWindows(postIfOurs, reinterpret_cast<LPARAM>(fns));
}

}  // namespace zrksim::os

extern "C" BOOL WINAPI DllMain(HINSTANCE, DWORD reason, LPVOID) {
  if (reason == DLL_PROCESS_ATTACH) zrksim::onLibraryLoad();
  if (reason == DLL_PROCESS_DETACH) zrksim::os::g_unloading.store(true, std::memory_order_release);
  return TRUE;
}
