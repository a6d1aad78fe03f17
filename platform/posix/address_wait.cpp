// Waits on a word of memory on Linux: a private futex for 4-byte words
// (every word the driver waits on), one mutex and condition variable for
// the other widths and for the fallback that tests ask for.
#include "platform/address_wait.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <strings.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace {

enum : int { UNRESOLVED = 0, NATIVE = 1, FALLBACK = 2 };
std::atomic<int> mode{UNRESOLVED};
std::mutex fallbackLock;
std::condition_variable fallbackWake;
// Sleepers on the condition variable: a wake looks at it (after the
// caller changed its word) and takes the lock only when one may sleep.
std::atomic<int> fallbackSleepers{0};

// ZRK_ADDRESS_WAIT=fallback asks for the condition variable, as on
// Windows, so that both forms can be tried here too.
int resolve() {
  int now = mode.load(std::memory_order_acquire);
  if (now != UNRESOLVED) return now;
  const char *asked = std::getenv("ZRK_ADDRESS_WAIT");
  int expected = UNRESOLVED;
  mode.compare_exchange_strong(expected, asked && strcasecmp(asked, "fallback") == 0 ? FALLBACK : NATIVE);
  return mode.load(std::memory_order_acquire);
}

// The word is read as the width it is, and atomically: its owner changes
// it with atomic stores from other threads.
template <class Word>
bool sameWord(volatile void *word, const void *expected) {
  Word value;
  std::memcpy(&value, expected, sizeof value);
  return __atomic_load_n(static_cast<volatile Word *>(word), __ATOMIC_SEQ_CST) == value;
}

bool sameBytes(volatile void *word, const void *expected, std::size_t size) {
  switch (size) {
    case 1: return sameWord<std::uint8_t>(word, expected);
    case 2: return sameWord<std::uint16_t>(word, expected);
    case 4: return sameWord<std::uint32_t>(word, expected);
    default: return sameWord<std::uint64_t>(word, expected);
  }
}

bool useFutex(std::size_t size) { return size == 4 && resolve() == NATIVE; }

long futex(void *word, int op, std::uint32_t value, const timespec *timeout) {
  return syscall(SYS_futex, word, op | FUTEX_PRIVATE_FLAG, value, timeout, nullptr, 0);
}

// The waker changed the word before it takes the lock, and the sleeper
// looks at the word under the lock (see the Windows form).
void fallbackWakeAll() {
  std::atomic_thread_fence(std::memory_order_seq_cst);
  if (fallbackSleepers.load() == 0) return;
  { std::lock_guard<std::mutex> hold(fallbackLock); }
  fallbackWake.notify_all();
}

}  // namespace

bool waitOnAddress(volatile void *word, const void *expected, std::size_t size, std::uint32_t ms) {
  if (useFutex(size)) {
    std::uint32_t value;
    std::memcpy(&value, expected, sizeof value);
    timespec timeout{static_cast<time_t>(ms / 1000u), static_cast<long>(ms % 1000u) * 1000000L};
    const long rc = futex(const_cast<void *>(word), FUTEX_WAIT, value, ms == WAIT_FOREVER ? nullptr : &timeout);
    return rc == 0 || errno != ETIMEDOUT;
  }
  std::unique_lock<std::mutex> hold(fallbackLock);
  fallbackSleepers.fetch_add(1);
  bool woken = true;
  if (sameBytes(word, expected, size)) {
    if (ms == WAIT_FOREVER)
      fallbackWake.wait(hold);
    else
      woken = fallbackWake.wait_for(hold, std::chrono::milliseconds(ms)) == std::cv_status::no_timeout;
  }
  fallbackSleepers.fetch_sub(1);
  return woken;
}

void wakeAddressAll(void *word) {
  // A 4-byte word may have sleepers of either form if a test switched
  // forms between them: both are woken.
  futex(word, FUTEX_WAKE, INT_MAX, nullptr);
  fallbackWakeAll();
}

void wakeAddressOne(void *word) {
  futex(word, FUTEX_WAKE, 1, nullptr);
  fallbackWakeAll();
}

void prepareAddressWait() { resolve(); }

bool addressWaitIsNative() { return resolve() == NATIVE; }

void useAddressWaitFallback() { mode.store(FALLBACK, std::memory_order_release); }
