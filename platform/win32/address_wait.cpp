#include "platform/address_wait.h"

#include <windows.h>

#include <atomic>
#include <cstdint>
#include <cstring>

namespace {

using WaitOnAddressFn = BOOL(WINAPI *)(volatile VOID *, PVOID, SIZE_T, DWORD);
using WakeByAddressFn = VOID(WINAPI *)(PVOID);

enum : int { UNRESOLVED = 0, NATIVE = 1, FALLBACK = 2 };

// Resolved once by whichever thread comes first; each one that races finds
// the same functions, so a second resolution does no harm. The module is
// only looked at, never loaded (kernelbase.dll is in every process), so
// this may run inside DllMain, and the driver has it run there.
std::atomic<int> mode{UNRESOLVED};
std::atomic<WaitOnAddressFn> systemWait{nullptr};
std::atomic<WakeByAddressFn> systemWakeAll{nullptr};
std::atomic<WakeByAddressFn> systemWakeOne{nullptr};

// The Windows 7 way: one lock and one condition variable for every word.
// Statically initialised, so there is nothing to create or close.
SRWLOCK fallbackLock = SRWLOCK_INIT;
CONDITION_VARIABLE fallbackWake = CONDITION_VARIABLE_INIT;

// ZRK_ADDRESS_WAIT=fallback in the environment: the Windows 7 form on any
// Windows, so that it can be tried where the newer one exists (the tests
// in the prefix set to Windows 7 run so; Wine keeps WaitOnAddress there).
bool fallbackAsked() {
  wchar_t value[16];
  const DWORD n = GetEnvironmentVariableW(L"ZRK_ADDRESS_WAIT", value, 16);
  return n > 0 && n < 16 && lstrcmpiW(value, L"fallback") == 0;
}

int resolve() {
  int now = mode.load(std::memory_order_acquire);
  if (now != UNRESOLVED) return now;
  HMODULE kernelbase = fallbackAsked() ? nullptr : GetModuleHandleW(L"kernelbase.dll");
  auto wait = kernelbase ? reinterpret_cast<WaitOnAddressFn>(
                               reinterpret_cast<void *>(GetProcAddress(kernelbase, "WaitOnAddress")))
                         : nullptr;
  auto wakeAll = kernelbase ? reinterpret_cast<WakeByAddressFn>(
                                  reinterpret_cast<void *>(GetProcAddress(kernelbase, "WakeByAddressAll")))
                            : nullptr;
  auto wakeOne = kernelbase ? reinterpret_cast<WakeByAddressFn>(
                                  reinterpret_cast<void *>(GetProcAddress(kernelbase, "WakeByAddressSingle")))
                            : nullptr;
  int found = FALLBACK;
  if (wait && wakeAll && wakeOne) {
    systemWait.store(wait);
    systemWakeAll.store(wakeAll);
    systemWakeOne.store(wakeOne);
    found = NATIVE;
  }
  int expected = UNRESOLVED;
  mode.compare_exchange_strong(expected, found, std::memory_order_acq_rel);
  return mode.load(std::memory_order_acquire);
}

bool sameBytes(volatile void *word, const void *expected, std::size_t size) {
  // Read as the width it is, so that the word is not torn.
  switch (size) {
    case 1: return *static_cast<volatile const std::uint8_t *>(word) == *static_cast<const std::uint8_t *>(expected);
    case 2: return *static_cast<volatile const std::uint16_t *>(word) == *static_cast<const std::uint16_t *>(expected);
    case 4: return *static_cast<volatile const std::uint32_t *>(word) == *static_cast<const std::uint32_t *>(expected);
    default: return *static_cast<volatile const std::uint64_t *>(word) == *static_cast<const std::uint64_t *>(expected);
  }
}

// The waker changed the word before it takes the lock, and the sleeper
// looks at the word under the lock: either the sleeper sees the change, or
// it is asleep on the condition (which gives the lock up atomically) by the
// time the waker has the lock and wakes it.
void fallbackWakeAll() {
  AcquireSRWLockExclusive(&fallbackLock);
  ReleaseSRWLockExclusive(&fallbackLock);
  WakeAllConditionVariable(&fallbackWake);
}

}  // namespace

bool waitOnAddress(volatile void *word, const void *expected, std::size_t size, std::uint32_t ms) {
  if (resolve() == NATIVE) {
    if (systemWait.load()(word, const_cast<void *>(expected), size, ms)) return true;
    return GetLastError() != ERROR_TIMEOUT;
  }
  AcquireSRWLockExclusive(&fallbackLock);
  bool woken = true;
  if (sameBytes(word, expected, size)) {
    woken = SleepConditionVariableSRW(&fallbackWake, &fallbackLock, ms, 0) || GetLastError() != ERROR_TIMEOUT;
  }
  ReleaseSRWLockExclusive(&fallbackLock);
  return woken;
}

void wakeAddressAll(void *word) {
  if (resolve() == NATIVE) {
    systemWakeAll.load()(word);
  } else {
    fallbackWakeAll();
  }
}

void wakeAddressOne(void *word) {
  // The condition is shared by every word: waking one sleeper might wake
  // the sleeper of another word, so the fallback wakes them all.
  if (resolve() == NATIVE) {
    systemWakeOne.load()(word);
  } else {
    fallbackWakeAll();
  }
}

void prepareAddressWait() { resolve(); }

bool addressWaitIsNative() { return resolve() == NATIVE; }

void useAddressWaitFallback() { mode.store(FALLBACK, std::memory_order_release); }
