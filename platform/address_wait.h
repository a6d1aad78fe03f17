// Sleeping until a word of memory changes.
//
// On Linux a futex (a 4-byte word; other widths share one condition
// variable). On every Windows the driver supports (7 SP1 and later):
// Windows 8 brought WaitOnAddress and WakeByAddress*, a wait that costs
// nothing unless a thread sleeps: under Wine, where every kernel-object
// wait or release is a round trip to the Wine server, that is what keeps
// the per-sample hand-over cheap. Windows 7 lacks them, and a DLL that
// imports them does not load there at all. So they are looked up at run
// time in kernelbase.dll, where Windows 8 and later (and Wine) keep them;
// without them a condition variable over one lock stands in, which wakes
// every sleeper at once (all of them look at their word again).
// ZRK_ADDRESS_WAIT=fallback in the environment asks for the latter on any
// Windows.
//
// Either way a wait may return early (the caller looks at its word again
// and decides), and a wake that follows a change of the word is never
// lost: a sleeper that saw the old value is woken by it.
#pragma once

#include <cstddef>
#include <cstdint>

#include "platform/platform.h"

// Sleeps while the `size` bytes at `word` (1, 2, 4 or 8) equal those at
// `expected`, at most `ms` milliseconds (WAIT_FOREVER: no limit). False when
// the time ran out.
bool waitOnAddress(volatile void *word, const void *expected, std::size_t size, std::uint32_t ms);
// Wakes every thread sleeping on `word`, or at least one of them.
void wakeAddressAll(void *word);
void wakeAddressOne(void *word);

// Chooses the form now. Looking the functions up takes the loader lock,
// which a thread that waits for the first time must not need while an
// unload holds it and waits for that thread: the driver chooses while it
// loads (inside DllMain, where the lock is its own). Waits and wakes
// choose for themselves if nobody has.
void prepareAddressWait();
// Which of the two the process uses: true for the system's WaitOnAddress.
bool addressWaitIsNative();
// Makes the process use the condition variable from now on, as on
// Windows 7 (on Linux: the condition variable for every width): for
// tests, before any thread waits.
void useAddressWaitFallback();
