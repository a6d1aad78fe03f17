#include "core/trace.h"

#include <windows.h>

#include <cstdarg>
#include <cstdio>

#include "core/sysutil.h"
#include "include/zarnik.h"

std::atomic<bool> traceOn{false};

namespace {

HANDLE traceFile = INVALID_HANDLE_VALUE;
bool toDebugger = false;
std::uint64_t loadedAtMs = 0;
// Keeps the lines of several threads whole.
SRWLOCK traceLock = SRWLOCK_INIT;

constexpr DWORD TRACE_PATH_CHARS = 1024;

// A host that repeats a refused call in a loop writes megabytes a second;
// the file stops at this size, its last line saying so, rather than fill
// the disk of a lab PC left running over a weekend.
constexpr std::uint64_t TRACE_FILE_LIMIT = 64ull << 20;
constexpr char TRACE_FULL_LINE[] = "trace stopped: the file reached 64 MiB\r\n";
std::uint64_t traceFileBytes = 0;

}  // namespace

void openTrace() {
  wchar_t path[TRACE_PATH_CHARS];
  const DWORD n = GetEnvironmentVariableW(L"ZRK_TRACE", path, TRACE_PATH_CHARS);
  if (n == 0 || n >= TRACE_PATH_CHARS) return;
  loadedAtMs = monotonicMs();
  if (lstrcmpiW(path, L"debug") == 0) {
    toDebugger = true;
  } else {
    // Appended, and readable while the host runs.
    traceFile = CreateFileW(path, FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, OPEN_ALWAYS,
                            FILE_ATTRIBUTE_NORMAL, nullptr);
    if (traceFile == INVALID_HANDLE_VALUE) return;
    LARGE_INTEGER size{};
    if (GetFileSizeEx(traceFile, &size)) traceFileBytes = static_cast<std::uint64_t>(size.QuadPart);
  }
  traceOn.store(true);
  traceWrite("trace opened: driver %d.%d, %d-bit", ZRK_VERSION_MAJOR, ZRK_VERSION_MINOR,
             static_cast<int>(sizeof(void *) * 8));
}

void closeTrace() {
  traceOn.store(false);
  AcquireSRWLockExclusive(&traceLock);
  if (traceFile != INVALID_HANDLE_VALUE) CloseHandle(traceFile);
  traceFile = INVALID_HANDLE_VALUE;
  ReleaseSRWLockExclusive(&traceLock);
}

void traceWrite(const char *format, ...) {
  char line[512];
  const int head = std::snprintf(line, sizeof line, "%10llu ms  thread %5lu  ",
                                 static_cast<unsigned long long>(monotonicMs() - loadedAtMs), GetCurrentThreadId());
  va_list args;
  va_start(args, format);
  const int body = std::vsnprintf(line + head, sizeof line - head - 2, format, args);
  va_end(args);
  std::size_t length = static_cast<std::size_t>(head) + (body < 0 ? 0 : static_cast<std::size_t>(body));
  if (length > sizeof line - 3) length = sizeof line - 3;
  line[length++] = '\r';
  line[length++] = '\n';
  line[length] = 0;

  AcquireSRWLockExclusive(&traceLock);
  if (toDebugger) {
    OutputDebugStringA(line);
  } else if (traceFile != INVALID_HANDLE_VALUE) {
    DWORD written = 0;
    if (traceFileBytes >= TRACE_FILE_LIMIT) {
      // A line begun before the trace stopped.
    } else if (traceFileBytes + length + sizeof TRACE_FULL_LINE <= TRACE_FILE_LIMIT) {
      WriteFile(traceFile, line, static_cast<DWORD>(length), &written, nullptr);
      traceFileBytes += length;
    } else {
      // The last line; the file stays open for closeTrace, and the trace
      // points cost a flag's load again.
      WriteFile(traceFile, TRACE_FULL_LINE, sizeof TRACE_FULL_LINE - 1, &written, nullptr);
      traceFileBytes = TRACE_FILE_LIMIT;
      traceOn.store(false);
    }
  }
  ReleaseSRWLockExclusive(&traceLock);
}
