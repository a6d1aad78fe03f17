// What platform.h's contract names, as Windows has it.
#pragma once

#include <windows.h>

#include <cstdint>

// ---------------------------------------------------------------- locks

// A slim reader/writer lock: statically initialised, nothing to create or
// close, and cheap when free.
using RwLock = SRWLOCK;
#define RW_LOCK_INIT SRWLOCK_INIT
inline void initLock(RwLock &lock) { InitializeSRWLock(&lock); }
inline void lockExclusive(RwLock &lock) { AcquireSRWLockExclusive(&lock); }
inline void unlockExclusive(RwLock &lock) { ReleaseSRWLockExclusive(&lock); }
inline bool tryLockExclusive(RwLock &lock) { return TryAcquireSRWLockExclusive(&lock) != 0; }
inline void lockShared(RwLock &lock) { AcquireSRWLockShared(&lock); }
inline void unlockShared(RwLock &lock) { ReleaseSRWLockShared(&lock); }

constexpr std::uint32_t WAIT_FOREVER = INFINITE;

// ---------------------------------------------------------------- modules

using LibraryHandle = HMODULE;
using ModuleHandle = HMODULE;

// FTDI's installer puts the library in System32; the driver also takes the
// application folder's copy.
#define D2XX_LIBRARY_NAME "ftd2xx.dll"
#define D2XX_LIBRARY_WIDE_NAME L"ftd2xx.dll"

// The trace is read with Windows' editors.
#define TRACE_LINE_END "\r\n"

// ---------------------------------------------------------------- FTDI's D2XX types

// ftd2xx.dll takes Windows' own types and calling convention (stdcall on
// 32-bit): DWORD and ULONG are 32-bit on both bitnesses (LLP64).
#define D2XX_CALL WINAPI
static_assert(sizeof(DWORD) == 4 && sizeof(ULONG) == 4, "D2XX on Windows: DWORD and ULONG are 32-bit");

// ---------------------------------------------------------------- the run's threads

// A task is a work item of a private thread pool (see background.h).
struct TaskSystem {
  PTP_WORK work = nullptr;
  HANDLE started = nullptr;
  HANDLE done = nullptr;
  // Set by stopBackground and wakeBackground; a resting body waits on it.
  HANDLE wake = nullptr;
};
