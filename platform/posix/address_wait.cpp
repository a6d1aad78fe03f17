// Waits on a word of memory on Linux: a private futex for 4-byte words
// (every word the driver waits on), one mutex and condition variable for
// the other widths and for the fallback that tests ask for.
#include "platform/address_wait.h"

#include <linux/futex.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <condition_variable>
#include <cstring>
#include <mutex>

namespace {

std::atomic<bool> fallbackOnly{false};
std::mutex fallbackLock;
std::condition_variable fallbackWake;

bool sameBytes(volatile void *word, const void *expected, std::size_t size) {
  switch (size) {
    case 1: return *static_cast<volatile const std::uint8_t *>(word) == *static_cast<const std::uint8_t *>(expected);
    case 2: return *static_cast<volatile const std::uint16_t *>(word) == *static_cast<const std::uint16_t *>(expected);
    case 4: return *static_cast<volatile const std::uint32_t *>(word) == *static_cast<const std::uint32_t *>(expected);
    default: return *static_cast<volatile const std::uint64_t *>(word) == *static_cast<const std::uint64_t *>(expected);
  }
}

bool useFutex(std::size_t size) { return size == 4 && !fallbackOnly.load(std::memory_order_acquire); }

long futex(void *word, int op, std::uint32_t value, const timespec *timeout) {
  return syscall(SYS_futex, word, op | FUTEX_PRIVATE_FLAG, value, timeout, nullptr, 0);
}

// The waker changed the word before it takes the lock, and the sleeper
// looks at the word under the lock (see the Windows form).
void fallbackWakeAll() {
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
  if (!sameBytes(word, expected, size)) return true;
  if (ms == WAIT_FOREVER) {
    fallbackWake.wait(hold);
    return true;
  }
  return fallbackWake.wait_for(hold, std::chrono::milliseconds(ms)) == std::cv_status::no_timeout;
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

void prepareAddressWait() {}

bool addressWaitIsNative() { return !fallbackOnly.load(std::memory_order_acquire); }

void useAddressWaitFallback() { fallbackOnly.store(true, std::memory_order_release); }
