#include "tests/win/fixture.h"

#include <winternl.h>

#include <cstdio>
#include <cstring>
#include <mutex>

std::wstring exeFolder() {
  wchar_t path[MAX_PATH];
  DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
  std::wstring folder(path, n);
  return folder.substr(0, folder.find_last_of(L"\\/") + 1);
}

bool bindSim(HMODULE module, SimApi &sim) {
  sim.module = module;
  if (sim.bind(module)) return true;
  std::fprintf(stderr, "the ftd2xx.dll loaded is not the simulator, or lacks a control export\n");
  return false;
}

bool loadDriver(DriverApi &driver, SimApi &sim) {
  if (!driver.bind(LoadLibraryW((exeFolder() + ZRK_DLL_NAME).c_str()))) {
    if (driver.missing)
      std::fprintf(stderr, "the driver has no export %s\n", driver.missing);
    else
      std::fprintf(stderr, "cannot load the driver (%lu)\n", GetLastError());
    return false;
  }
  return bindSim(GetModuleHandleW(L"ftd2xx.dll"), sim);
}

void unloadDriver(DriverApi &driver) {
  if (driver.module) FreeLibrary(driver.module);
  driver.module = nullptr;
}

static DriverApi theDriver;
static SimApi theSim;
static std::once_flag loadedOnce;

static void loadOnce() {
  std::call_once(loadedOnce, [] {
    if (!loadDriver(theDriver, theSim)) {
      std::fprintf(stderr, "test set-up failed\n");
      std::exit(2);
    }
  });
}

DriverApi &driver() {
  loadOnce();
  return theDriver;
}
SimApi &sim() {
  loadOnce();
  return theSim;
}

std::wstring loadDriverWithTrace() {
  if (GetModuleHandleW(ZRK_DLL_NAME)) return {};
  wchar_t folder[MAX_PATH], path[MAX_PATH];
  GetTempPathW(MAX_PATH, folder);
  GetTempFileNameW(folder, L"zrk", 0, path);
  SetEnvironmentVariableW(L"ZRK_TRACE", path);
  driver();
  SetEnvironmentVariableW(L"ZRK_TRACE", nullptr);
  return path;
}

std::string readFileText(const std::wstring &path) {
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

std::vector<SimCall> simLog() {
  std::vector<SimCall> out;
  const uint32_t n = sim().LogCount();
  out.resize(n);
  for (uint32_t i = 0; i < n; ++i) sim().LogGet(i, &out[i]);
  return out;
}

std::vector<SimCall> simCalls(const char *fn) {
  std::vector<SimCall> out;
  for (const SimCall &c : simLog())
    if (std::strcmp(c.fn, fn) == 0) out.push_back(c);
  return out;
}

std::vector<std::string> simCallNames() {
  std::vector<std::string> out;
  for (const SimCall &c : simLog()) out.emplace_back(c.fn);
  return out;
}

std::string bytesHex(const uint8_t *bytes, size_t n) {
  std::string out;
  char b[4];
  for (size_t i = 0; i < n; ++i) {
    std::snprintf(b, sizeof b, i ? " %02X" : "%02X", bytes[i]);
    out += b;
  }
  return out;
}

std::string writtenHex(const SimCall &call) { return bytesHex(call.data, call.dataLen); }

void addZrkDevices(int n) {
  for (int k = 1; k <= n; ++k) {
    const std::string description = "ZRK device " + std::to_string(k);
    sim().AddDevice(description.c_str());
  }
}

static std::mutex receivedLock;
static std::vector<Received> receivedSamples;

void clearReceived() {
  std::lock_guard<std::mutex> hold(receivedLock);
  receivedSamples.clear();
}

std::vector<Received> received() {
  std::lock_guard<std::mutex> hold(receivedLock);
  return receivedSamples;
}

size_t receivedCount() {
  std::lock_guard<std::mutex> hold(receivedLock);
  return receivedSamples.size();
}

void ZRK_CALL recordSample(int32_t channel, float value) {
  std::lock_guard<std::mutex> hold(receivedLock);
  receivedSamples.push_back({channel, value, GetCurrentThreadId()});
}

std::vector<uint8_t> frameBytes(int channel, float value) {
  std::vector<uint8_t> out(6);
  sim().EncodeFrame(channel, value, out.data());
  return out;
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
  EnumWindows(matchOwnWindow, reinterpret_cast<LPARAM>(&search));
  return search.found;
}

std::uint32_t floatBits(float f) {
  std::uint32_t bits;
  std::memcpy(&bits, &f, sizeof bits);
  return bits;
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
  while (query(5 /* processes */, buffer.data(), static_cast<ULONG>(buffer.size()), &length) == TOO_SMALL)
    buffer.resize(buffer.size() * 2);
  for (size_t at = 0;;) {
    const auto *entry = reinterpret_cast<const SYSTEM_PROCESS_INFORMATION *>(buffer.data() + at);
    if (static_cast<DWORD>(reinterpret_cast<ULONG_PTR>(entry->UniqueProcessId)) == GetCurrentProcessId())
      return entry->HandleCount;
    if (!entry->NextEntryOffset) return 4096;
    at += entry->NextEntryOffset;
  }
}

unsigned openHandleCount() {
  unsigned n = 0;
  DWORD flags = 0;
  const unsigned long limit = handleTableSize();
  for (unsigned long i = 1; i <= limit; ++i)
    if (GetHandleInformation(reinterpret_cast<HANDLE>(static_cast<ULONG_PTR>(i * 4)), &flags)) ++n;
  return n;
}

void calibrateUnit(SimApi &s, int device) {
  s.SetReply(device, "GAIN?", "1.0\r", 4, 0, 1);
  s.SetReply(device, "OFFS?", "0.0\r", 4, 0, 1);
}

intptr_t openUnitDevice(Delivery mode, SampleCallback cb, const char *description) {
  sim().AddDevice(description);
  calibrateUnit();
  if (mode == Delivery::Queue) {
    const intptr_t result = driver().SETQUEUEMODE(0);
    if (result != 0) return result;
  }
  if (cb) driver().INITIALISE(cb);
  if (mode == Delivery::CrossThread) driver().SETCROSSTHREADCALLBACK();
  return driver().OPENPORT();
}

HWND callerThreadWindow() {
  wchar_t title[32];
  wsprintfW(title, L"ZRK%lu", GetCurrentThreadId());
  return FindWindowW(L"ZRK", title);
}
