// Small Windows services every subsystem uses: the driver's one sleep,
// its monotonic clock and its message boxes.
#pragma once

#include <windows.h>

#include <cstdint>

// Sleeps ms milliseconds. The first pause in the process raises the system
// timer resolution to 1 ms (never lowered again): the stream poll of 3 ms
// and the command poll of 1 ms would otherwise stretch to a 15.6 ms tick.
void sleepMs(DWORD ms);

// Milliseconds from a monotonic clock.
std::uint64_t monotonicMs();
// Microseconds from the same clock, for finer waits.
std::uint64_t monotonicMicros();

// A plain OK box, owned by the foreground window when that window belongs
// to this process.
void showErrorBox(const wchar_t *text, const wchar_t *title);
