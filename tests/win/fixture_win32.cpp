// The Windows side of the test fixture: loading through LoadLibraryW,
// message pumps, files, handles and windows.
#include "tests/win/fixture.h"

#include <dbt.h>
#include <winternl.h>

#include <cstdio>
#include <cstring>

// Gives the tests their Win32 groundwork: loading and freeing the driver DLL, waiting with a
// deadline, finding windows, and preparing files, handles and memory pages. Waiting comes in two
// forms. pumpUntil dispatches the calling thread's messages, which delivery through a window on
// that thread needs, while waitUntil only sleeps, so what it waits for has to come from another
// thread. Searches through EnumWindows compare process ids, so test processes running side by side
// leave each other's windows alone.
std::wstring exeFolder() {
  wchar_t path[MAX_PATH];
  DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
  std::wstring folder(path, n);
  return folder.substr(0, folder.find_last_of(L"\\/") + 1);
}

bool loadDriver(DriverApi &driver, SimApi &sim) {
  if (!driver.bind(LoadLibraryW((exeFolder() + ZRK_DLL_NAME).c_str()))) {
    if (driver.missing)
      std::fprintf(stderr, "the driver has no export %s\n", driver.missing);
    else
      std::fprintf(stderr, "cannot load the driver (%lu)\n", GetLastError());
    return false;
  }
  // GetModuleHandleW loads nothing and adds no reference: it finds ftd2xx.dll only if that is
  // already in the process, so the lookup comes after the driver's load.
  return bindSim(GetModuleHandleW(L"ftd2xx.dll"), sim);
}

void unloadDriver(DriverApi &driver) {
  if (driver.module) FreeLibrary(driver.module);
  // The null handle makes a second unload do nothing instead of releasing the module twice.
  driver.module = nullptr;
}

std::wstring loadDriverWithTrace() {
  // An empty result tells the caller that the driver was already loaded, when setting the variable
  // would come too late.
  if (GetModuleHandleW(ZRK_DLL_NAME)) return {};
  wchar_t folder[MAX_PATH], path[MAX_PATH];
  GetTempPathW(MAX_PATH, folder);
  // With 0 as the number, Windows picks an unused name and creates the empty file, so parallel
  // test processes get separate traces.
  GetTempFileNameW(folder, L"zrk", 0, path);
  SetEnvironmentVariableW(L"ZRK_TRACE", path);
  // Called for its side effect: the driver loads here, between setting the variable and clearing
  // it.
  driver();
  SetEnvironmentVariableW(L"ZRK_TRACE", nullptr);
  return path;
}

std::string readFileText(const std::wstring &path) {
  // Sharing for writing lets a trace be read while the driver still holds it open.
  HANDLE file =
      CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_EXISTING, 0, nullptr);
  if (file == INVALID_HANDLE_VALUE) return {};
  std::string text;
  char buffer[65536];
  DWORD got = 0;
  while (ReadFile(file, buffer, sizeof buffer, &got, nullptr) && got > 0) text.append(buffer, got);
  CloseHandle(file);
  return text;
}

void pumpMessages(unsigned ms) {
  pumpUntil([] { return false; }, ms);
}

// Each round empties the message queue, then asks done(), then looks at the clock. Even with ms =
// 0 the queued messages are handled and the condition is asked once.
bool pumpUntil(const std::function<bool()> &done, unsigned ms) {
  const ULONGLONG end = GetTickCount64() + ms;
  for (;;) {
    MSG msg;
    while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
      TranslateMessage(&msg);
      DispatchMessageW(&msg);
    }
    if (done()) return true;
    if (GetTickCount64() >= end) return false;
    // Wakes early for new input, and after 2 ms at the latest, so a condition that changes without
    // any message is noticed too.
    MsgWaitForMultipleObjects(0, nullptr, FALSE, 2, QS_ALLINPUT);
  }
}

bool waitUntil(const std::function<bool()> &done, unsigned ms) {
  const ULONGLONG end = GetTickCount64() + ms;
  while (!done()) {
    if (GetTickCount64() >= end) return false;
    Sleep(2);
  }
  return true;
}

struct WindowSearch {
  const wchar_t *title;
  HWND found;
};

static BOOL CALLBACK matchOwnWindow(HWND window, LPARAM context) {
  auto *search = reinterpret_cast<WindowSearch *>(context);
  DWORD process = 0;
  GetWindowThreadProcessId(window, &process);
  wchar_t title[64] = {};
  GetWindowTextW(window, title, 64);
  if (process != GetCurrentProcessId() || wcscmp(title, search->title) != 0) return TRUE;
  search->found = window;
  return FALSE;
}

HWND findOwnWindow(const wchar_t *title) {
  WindowSearch search{title, nullptr};
  // EnumWindows also returns FALSE when the callback stops it at a match, so the result is taken
  // from search.found, which stays null without one.
  EnumWindows(matchOwnWindow, reinterpret_cast<LPARAM>(&search));
  return search.found;
}

// The size of the handle table, from the process list: an upper bound of
// the handle values in use (Wine numbers handles 4, 8, 12, ... by entry).
static unsigned long handleTableSize() {
  using QuerySystem = LONG(WINAPI *)(ULONG, void *, ULONG, ULONG *);
  static const auto query = reinterpret_cast<QuerySystem>(
      reinterpret_cast<void *>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQuerySystemInformation")));
  std::vector<char> buffer(1 << 20);
  ULONG length = 0;
  constexpr LONG TOO_SMALL = static_cast<LONG>(0xC0000004);
  // The process list can grow between two calls, so the size is tried again, doubling from 1 MiB,
  // until the list fits.
  while (query(5 /* processes */, buffer.data(), static_cast<ULONG>(buffer.size()), &length) == TOO_SMALL)
    buffer.resize(buffer.size() * 2);
  for (size_t at = 0;;) {
    const auto *entry = reinterpret_cast<const SYSTEM_PROCESS_INFORMATION *>(buffer.data() + at);
    if (static_cast<DWORD>(reinterpret_cast<ULONG_PTR>(entry->UniqueProcessId)) == GetCurrentProcessId())
      return entry->HandleCount;
    if (!entry->NextEntryOffset) return 4096;
    // Entries vary in length; each gives the byte distance to its successor, and 0 marks the last.
    at += entry->NextEntryOffset;
  }
}

unsigned openHandleCount() {
  unsigned n = 0;
  DWORD flags = 0;
  const unsigned long limit = handleTableSize();
  // Probes each multiple of 4 and counts those the system accepts as open: a limit of 100 covers
  // the values 4 to 400.
  for (unsigned long i = 1; i <= limit; ++i)
    if (GetHandleInformation(reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(i * 4)), &flags)) ++n;
  return n;
}

HWND callerThreadWindow() {
  wchar_t title[32];
  // Thread ids are unique across the system, so the title singles out this thread's window: thread
  // 1234 looks for "ZRK1234".
  wsprintfW(title, L"ZRK%lu", GetCurrentThreadId());
  return FindWindowW(L"ZRK", title);
}

bool callerThreadWindowExists() { return callerThreadWindow() != nullptr; }

bool deliversOnOpeningThread(Delivery mode) { return mode == Delivery::CallerThread; }

static BOOL CALLBACK sendDeviceChange(HWND window, LPARAM wParam) {
  DWORD process = 0;
  GetWindowThreadProcessId(window, &process);
  // SendMessageW returns only after the window procedure has handled the message, so tests can
  // check the outcome right after noticeDeviceChange().
  if (process == GetCurrentProcessId()) SendMessageW(window, WM_DEVICECHANGE, static_cast<WPARAM>(wParam), 0);
  return TRUE;
}

// What Windows does on a device change: the message reaches every
// top-level window. Only this process's windows get it here, since a real
// broadcast would also reach the other test processes running alongside.
void noticeDeviceChange() { EnumWindows(sendDeviceChange, static_cast<LPARAM>(DBT_DEVNODES_CHANGED)); }

unsigned long currentThread() { return GetCurrentThreadId(); }

void pauseMs(unsigned ms) { Sleep(ms); }

std::uint64_t testFileSize(const TestPath &path) {
  // Zeroed first, so a file that cannot be queried counts as 0 bytes long.
  WIN32_FILE_ATTRIBUTE_DATA data{};
  GetFileAttributesExW(path.c_str(), GetFileExInfoStandard, &data);
  return (static_cast<std::uint64_t>(data.nFileSizeHigh) << 32) | data.nFileSizeLow;
}

void deleteTestFile(const TestPath &path) { DeleteFileW(path.c_str()); }

std::uint64_t tickMs() { return GetTickCount64(); }

void *readOnlyPage() { return VirtualAlloc(nullptr, 4096, MEM_COMMIT | MEM_RESERVE, PAGE_READONLY); }

void freeReadOnlyPage(void *page) { VirtualFree(page, 0, MEM_RELEASE); }

// Lays out four adjacent pages: writable, no access, guard, read-only. The float goes in before
// the protection changes, as the last page refuses writes afterwards; with 4096-byte pages it sits
// at offset 12288.
HostPages::HostPages() {
  SYSTEM_INFO info;
  GetSystemInfo(&info);
  page = info.dwPageSize;
  base = static_cast<uint8_t *>(VirtualAlloc(nullptr, 4 * page, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE));
  const float seven = 7.0f;
  std::memcpy(base + 3 * page, &seven, sizeof seven);
  DWORD old = 0;
  VirtualProtect(base + page, page, PAGE_NOACCESS, &old);
  VirtualProtect(base + 2 * page, page, PAGE_READWRITE | PAGE_GUARD, &old);
  VirtualProtect(base + 3 * page, page, PAGE_READONLY, &old);
  // Allocating and releasing a page yields an address that was valid once and is no longer mapped.
  freed = VirtualAlloc(nullptr, page, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
  VirtualFree(freed, 0, MEM_RELEASE);
}

HostPages::~HostPages() { VirtualFree(base, 0, MEM_RELEASE); }

bool HostPages::guardIntact() {
  MEMORY_BASIC_INFORMATION info{};
  // VirtualQuery reads the page's attributes without touching the page; an access would clear the
  // guard flag being checked.
  VirtualQuery(base + 2 * page, &info, sizeof info);
  return (info.Protect & PAGE_GUARD) != 0;
}

std::string systemText(const char16_t *text) {
  char ansi[64] = {};
  WideCharToMultiByte(CP_ACP, 0, reinterpret_cast<const wchar_t *>(text), -1, ansi, sizeof ansi, nullptr, nullptr);
  return ansi;
}
