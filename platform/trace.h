// A trace for field support. With the environment variable ZRK_TRACE set
// when the driver loads (to a file path, or to "debug" for the debugger's
// output through OutputDebugStringA on Windows, standard error on Linux),
// the driver writes one line per
// export call and result, per failing D2XX call, per command exchange,
// per reopen and per start and end of its background threads, each with
// the milliseconds since load and the thread id. Unset, a trace point
// costs one load of a flag, and nothing is traced per sample.
#pragma once

#include <atomic>

// Reads ZRK_TRACE and opens the trace; called once while the driver loads.
void openTrace();
// Closes the trace file; called last in the unload.
void closeTrace();

extern std::atomic<bool> traceOn;

// Writes one printf-style line (the newline is added).
void traceWrite(const char *format, ...) __attribute__((format(printf, 1, 2)));

#define TRACE(...)                                                        \
  do {                                                                    \
    if (traceOn.load(std::memory_order_relaxed)) traceWrite(__VA_ARGS__); \
  } while (0)
