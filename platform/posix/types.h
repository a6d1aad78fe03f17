// What platform.h's contract names, as Linux has it.
#pragma once

#include <pthread.h>

#include <atomic>
#include <climits>
#include <cstdint>

// ---------------------------------------------------------------- locks

// A reader/writer lock that lets a waiting writer in before new readers:
// closing a device slot (a writer) must not starve behind the reader's and
// a command's back-to-back leases.
struct RwLock {
  pthread_rwlock_t lock;
};
#if defined(PTHREAD_RWLOCK_WRITER_NONRECURSIVE_INITIALIZER_NP)
#define RW_LOCK_INIT {PTHREAD_RWLOCK_WRITER_NONRECURSIVE_INITIALIZER_NP}
#else
#define RW_LOCK_INIT {PTHREAD_RWLOCK_INITIALIZER}
#endif
inline void initLock(RwLock &lock) { lock = RwLock RW_LOCK_INIT; }
inline void lockExclusive(RwLock &lock) { pthread_rwlock_wrlock(&lock.lock); }
inline void unlockExclusive(RwLock &lock) { pthread_rwlock_unlock(&lock.lock); }
inline bool tryLockExclusive(RwLock &lock) { return pthread_rwlock_trywrlock(&lock.lock) == 0; }
inline void lockShared(RwLock &lock) { pthread_rwlock_rdlock(&lock.lock); }
inline void unlockShared(RwLock &lock) { pthread_rwlock_unlock(&lock.lock); }

constexpr std::uint32_t WAIT_FOREVER = 0xFFFFFFFFu;

// ---------------------------------------------------------------- modules

using LibraryHandle = void *;
using ModuleHandle = void *;

// FTDI's installer puts the library in /usr/local/lib; the driver first
// takes the copy next to libzarnik.so.
#define D2XX_LIBRARY_NAME "libftd2xx.so"
#define D2XX_LIBRARY_WIDE_NAME L"libftd2xx.so"

#define TRACE_LINE_END "\n"

// ---------------------------------------------------------------- FTDI's D2XX types

// D2XX for Linux keeps the Windows names of its C interface but declares
// its integers for Linux (its WinTypes.h), as int-sized types: DWORD,
// ULONG (and so FT_STATUS) and LONG are 32 bits. A Windows programmer
// reads ULONG and LONG as the C long, which is 64 bits on x86-64 and
// aarch64 Linux (LP64): declared so, a 32-bit FT_STATUS returned in a
// 64-bit register would be read with whatever its upper half held, and
// FT_GetModemStatus or FT_GetComPortNumber would fill only half of the
// caller's variable. There is no calling convention of its own.
using DWORD = std::uint32_t;
using ULONG = std::uint32_t;
using UCHAR = unsigned char;
using USHORT = unsigned short;
using LONG = std::int32_t;
#define D2XX_CALL
static_assert(sizeof(DWORD) == 4, "D2XX for Linux: DWORD is 32-bit");
static_assert(sizeof(ULONG) == 4, "D2XX for Linux: ULONG is 32-bit, whatever the width of the C long");
static_assert(sizeof(LONG) == 4, "D2XX for Linux: LONG is 32-bit");

// ---------------------------------------------------------------- the run's threads

// A task is a thread of its own, joined when it has ended (see
// background.h). The words below are waited on with waitOnAddress.
struct TaskSystem {
  pthread_t thread{};
  bool joinable = false;
  std::atomic<std::uint32_t> started{0};
  std::atomic<std::uint32_t> done{0};
  // Bumped by stopBackground and wakeBackground; a resting body waits on it.
  std::atomic<std::uint32_t> wake{0};
};
