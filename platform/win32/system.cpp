// Windows' side of the seam: the clock, sleeps, the error box, the trace's
// output, ftd2xx.dll, pages and text (platform.h).
#include <windows.h>
#include <mmsystem.h>

#include <atomic>

#include "platform/platform.h"

namespace {
std::atomic<bool> timerRaised{false};
}  // namespace

void sleepMs(std::uint32_t ms) {
  if (!timerRaised.load(std::memory_order_acquire) && !timerRaised.exchange(true)) {
    timeBeginPeriod(1);
  }
  Sleep(ms);
}

// The frequency is asked for each time rather than kept in a function-local
// static: the guard of such a static runs pthread_once of the static
// winpthreads, which gives the calling thread a thread handle and an event
// that stay open until that thread ends, two handles left behind by every
// load of the driver.
std::uint64_t monotonicMicros() {
  LARGE_INTEGER frequency;
  QueryPerformanceFrequency(&frequency);
  LARGE_INTEGER now;
  QueryPerformanceCounter(&now);
  const std::uint64_t ticks = static_cast<std::uint64_t>(now.QuadPart);
  const std::uint64_t f = static_cast<std::uint64_t>(frequency.QuadPart);
  return ticks / f * 1000000u + ticks % f * 1000000u / f;
}

std::uint64_t monotonicMs() { return monotonicMicros() / 1000u; }

double monotonicSeconds() {
  LARGE_INTEGER frequency;
  QueryPerformanceFrequency(&frequency);
  LARGE_INTEGER now;
  QueryPerformanceCounter(&now);
  // Whole seconds and the rest apart: the count itself can exceed the 53
  // bits a double holds exactly.
  const long long f = frequency.QuadPart;
  return static_cast<double>(now.QuadPart / f) + static_cast<double>(now.QuadPart % f) / static_cast<double>(f);
}

std::uint32_t currentThreadId() { return GetCurrentThreadId(); }

void showErrorBox(const wchar_t *text, const wchar_t *title) {
  HWND owner = GetForegroundWindow();
  DWORD ownerProcess = 0;
  if (owner) GetWindowThreadProcessId(owner, &ownerProcess);
  if (ownerProcess != GetCurrentProcessId()) owner = nullptr;
  MessageBoxW(owner, text, title, MB_OK);
}

// ---------------------------------------------------------------- the trace's output

namespace {
HANDLE traceFile = INVALID_HANDLE_VALUE;
bool toDebugger = false;
constexpr DWORD TRACE_PATH_CHARS = 1024;
}  // namespace

bool openTraceOutput(std::uint64_t &bytesBefore) {
  wchar_t path[TRACE_PATH_CHARS];
  const DWORD n = GetEnvironmentVariableW(L"ZRK_TRACE", path, TRACE_PATH_CHARS);
  if (n == 0 || n >= TRACE_PATH_CHARS) return false;
  bytesBefore = 0;
  if (lstrcmpiW(path, L"debug") == 0) {
    toDebugger = true;
    return true;
  }
  // Appended, and readable while the host runs.
  traceFile = CreateFileW(path, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                          FILE_ATTRIBUTE_NORMAL, nullptr);
  if (traceFile == INVALID_HANDLE_VALUE) return false;
  LARGE_INTEGER size{};
  if (GetFileSizeEx(traceFile, &size)) bytesBefore = static_cast<std::uint64_t>(size.QuadPart);
  return true;
}

// The caller holds the trace's lock and ends the line with a NUL.
void writeTraceOutput(const char *bytes, std::size_t n) {
  if (toDebugger) {
    OutputDebugStringA(bytes);
  } else if (traceFile != INVALID_HANDLE_VALUE) {
    DWORD written = 0;
    WriteFile(traceFile, bytes, static_cast<DWORD>(n), &written, nullptr);
  }
}

void closeTraceOutput() {
  if (traceFile != INVALID_HANDLE_VALUE) CloseHandle(traceFile);
  traceFile = INVALID_HANDLE_VALUE;
}

// ---------------------------------------------------------------- ftd2xx.dll

// The application folder and System32 (where FTDI's installer puts the
// library), never the current directory or PATH: a planted ftd2xx.dll in
// a working folder must not run code inside the host.
LibraryHandle loadD2xxLibrary(std::string &why) {
  HMODULE library = LoadLibraryExW(D2XX_LIBRARY_WIDE_NAME, nullptr, LOAD_LIBRARY_SEARCH_DEFAULT_DIRS);
  if (!library) why = "error " + std::to_string(GetLastError());
  return library;
}

bool reportD2xxNotLoaded(const std::string &) {
  showErrorBox(D2XX_LIBRARY_WIDE_NAME, L"Error");
  showErrorBox(L"Cannot load FTDI library", L"Error");
  return true;
}

void *librarySymbol(LibraryHandle library, const char *name) {
  return library ? reinterpret_cast<void *>(GetProcAddress(library, name)) : nullptr;
}

void freeLibrary(LibraryHandle library) {
  if (library) FreeLibrary(library);
}

// The loader decides whether to unmap the DLL after DllMain has returned,
// so a pin taken inside the unload still counts.
bool keepModuleMappedAfterUnload(ModuleHandle module) {
  HMODULE pinned = nullptr;
  GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_PIN,
                     reinterpret_cast<LPCWSTR>(module), &pinned);
  return true;
}

// The unload itself can still pin the DLL (GetModuleHandleExW with the pin
// flag works inside DllMain), and only does so when the thread is still
// there then: a thread that returns in the meantime lets the DLL unload.
void keepModuleForStuckThread(ModuleHandle) {}

// ---------------------------------------------------------------- pages and text

void *allocatePages(std::size_t bytes) { return VirtualAlloc(nullptr, bytes, MEM_COMMIT | MEM_RESERVE, PAGE_READWRITE); }

void freePages(void *pages, std::size_t) { VirtualFree(pages, 0, MEM_RELEASE); }

// Without flags the conversion maps what the code page lacks to a best-fit
// look-alike ("O" for an omega) or to '?' (CJK; "??" for a character
// beyond the BMP) and reports success, and the device would be sent
// another command. WC_NO_BEST_FIT_CHARS leaves only exact forms and the
// default character, whose use the conversion reports. A system whose ANSI
// code page is UTF-8 takes neither that flag nor the report; there only a
// lone surrogate has no exact form, and WC_ERR_INVALID_CHARS refuses it.
std::optional<std::string> wideToSystemText(std::u16string_view text) {
  if (text.empty()) return std::string();
  const auto *wide = reinterpret_cast<const wchar_t *>(text.data());
  const int length = static_cast<int>(text.size());
  const bool utf8 = GetACP() == CP_UTF8;
  const UINT codePage = utf8 ? CP_UTF8 : CP_ACP;
  const DWORD flags = utf8 ? WC_ERR_INVALID_CHARS : WC_NO_BEST_FIT_CHARS;
  BOOL usedDefault = FALSE;
  BOOL *const defaultReport = utf8 ? nullptr : &usedDefault;
  const int bytes = WideCharToMultiByte(codePage, flags, wide, length, nullptr, 0, nullptr, defaultReport);
  if (bytes <= 0 || usedDefault) return std::nullopt;
  std::string out(static_cast<std::size_t>(bytes), '\0');
  if (WideCharToMultiByte(codePage, flags, wide, length, out.data(), bytes, nullptr, defaultReport) != bytes ||
      usedDefault)
    return std::nullopt;
  return out;
}

std::u16string systemTextToWide(const char *text, std::size_t maxUnits) {
  wchar_t wide[256] = {};
  const int room = static_cast<int>(maxUnits < 255 ? maxUnits : 255);
  MultiByteToWideChar(CP_ACP, 0, text, -1, wide, room);
  return std::u16string(reinterpret_cast<const char16_t *>(wide));
}
