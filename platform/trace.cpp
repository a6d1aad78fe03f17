#include "platform/trace.h"

#include <cstdarg>
#include <cstdio>

#include "include/zarnik.h"
#include "platform/platform.h"

std::atomic<bool> traceOn{false};

namespace {

std::uint64_t loadedAtMs = 0;
// Keeps the lines of several threads whole.
RwLock traceLock = RW_LOCK_INIT;

// A host that repeats a refused call in a loop writes megabytes a second;
// the file stops at this size, its last line saying so, rather than fill
// the disk of a lab PC left running over a weekend.
constexpr std::uint64_t TRACE_FILE_LIMIT = 64ull << 20;
constexpr char TRACE_FULL_LINE[] = "trace stopped: the file reached 64 MiB" TRACE_LINE_END;
constexpr std::size_t LINE_END_BYTES = sizeof TRACE_LINE_END - 1;
std::uint64_t traceFileBytes = 0;

}  // namespace

void openTrace() {
  loadedAtMs = monotonicMs();
  if (!openTraceOutput(traceFileBytes)) return;
  traceOn.store(true);
  traceWrite("trace opened: driver %d.%d, %d-bit", ZRK_VERSION_MAJOR, ZRK_VERSION_MINOR,
             static_cast<int>(sizeof(void *) * 8));
}

void closeTrace() {
  traceOn.store(false);
  lockExclusive(traceLock);
  closeTraceOutput();
  unlockExclusive(traceLock);
}

void traceWrite(const char *format, ...) {
  char line[512];
  const int head = std::snprintf(line, sizeof line, "%10llu ms  thread %5lu  ",
                                 static_cast<unsigned long long>(monotonicMs() - loadedAtMs),
                                 static_cast<unsigned long>(currentThreadId()));
  va_list args;
  va_start(args, format);
  const int body = std::vsnprintf(line + head, sizeof line - head - LINE_END_BYTES, format, args);
  va_end(args);
  std::size_t length = static_cast<std::size_t>(head) + (body < 0 ? 0 : static_cast<std::size_t>(body));
  if (length > sizeof line - 1 - LINE_END_BYTES) length = sizeof line - 1 - LINE_END_BYTES;
  for (const char c : TRACE_LINE_END)
    if (c) line[length++] = c;
  line[length] = 0;

  lockExclusive(traceLock);
  if (traceFileBytes >= TRACE_FILE_LIMIT) {
    // A line begun before the trace stopped.
  } else if (traceFileBytes + length + sizeof TRACE_FULL_LINE <= TRACE_FILE_LIMIT) {
    writeTraceOutput(line, length);
    traceFileBytes += length;
  } else {
    // The last line; the output stays open for closeTrace, and the trace
    // points cost a flag's load again.
    writeTraceOutput(TRACE_FULL_LINE, sizeof TRACE_FULL_LINE - 1);
    traceFileBytes = TRACE_FILE_LIMIT;
    traceOn.store(false);
  }
  unlockExclusive(traceLock);
}
