// The host's pointers on Linux. The kernel reports an address it cannot
// read or write as EFAULT instead of a signal, so the range goes through a
// pipe of the driver's: written into it from the host's memory (it must be
// readable), and, to check writing, read back out into the same memory (it
// must be writable; the bytes are those it held). Page by page where a
// whole chunk fails, so that the readable part of a text is found to the
// page. Without a pipe (no file descriptors left) nothing passes.
//
// The calls go to the kernel directly (syscall), not through libc's
// wrappers: a probe looks at whole pages, beyond the end of the host's
// object, and a sanitizer that intercepts write() would take that for a
// read of the object's neighbours.
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include "platform/platform.h"

namespace {

constexpr std::size_t PAGE_BYTES = 4096;
// A pipe holds 64 KiB by default: a chunk always fits while it is empty.
constexpr std::size_t CHUNK_BYTES = 65536;

RwLock pipeLock = RW_LOCK_INIT;
int pipeEnds[2] = {-1, -1};

bool ensurePipe() {
  return pipeEnds[0] >= 0 || pipe2(pipeEnds, O_CLOEXEC | O_NONBLOCK) == 0;
}

// Empties the pipe after a chunk that only partly came back.
void drainPipe() {
  char sink[4096];
  while (syscall(SYS_read, pipeEnds[0], sink, sizeof sink) > 0) {
  }
}

// Whether n bytes (at most CHUNK_BYTES) at p can be read, and with
// `writeBack` written too. The caller holds the lock.
bool chunkAccessible(const void *p, std::size_t n, bool writeBack) {
  ssize_t put;
  do put = syscall(SYS_write, pipeEnds[1], p, n);
  while (put < 0 && errno == EINTR);
  if (put != static_cast<ssize_t>(n)) {
    if (put > 0) drainPipe();
    return false;
  }
  if (!writeBack) {
    drainPipe();
    return true;
  }
  ssize_t got;
  do got = syscall(SYS_read, pipeEnds[0], const_cast<void *>(p), n);
  while (got < 0 && errno == EINTR);
  if (got != static_cast<ssize_t>(n)) {
    drainPipe();
    return false;
  }
  return true;
}

// Bytes from p accessible up to limit: whole chunks while they pass, then
// page by page.
std::size_t accessibleBytes(const void *p, std::size_t limit, bool writeBack) {
  if (!p || limit == 0) return 0;
  lockExclusive(pipeLock);
  std::size_t total = 0;
  if (ensurePipe()) {
    const auto *at = static_cast<const unsigned char *>(p);
    while (total < limit) {
      const auto address = reinterpret_cast<std::uintptr_t>(at + total);
      const std::size_t toPageEnd = PAGE_BYTES - address % PAGE_BYTES;
      std::size_t n = limit - total < CHUNK_BYTES ? limit - total : CHUNK_BYTES;
      if (!chunkAccessible(at + total, n, writeBack)) {
        n = limit - total < toPageEnd ? limit - total : toPageEnd;
        if (!chunkAccessible(at + total, n, writeBack)) break;
      }
      total += n;
    }
  }
  unlockExclusive(pipeLock);
  return total;
}

}  // namespace

std::size_t readableHostBytes(const void *p, std::size_t limit) { return accessibleBytes(p, limit, false); }

bool writableHostBytes(void *p, std::size_t n) { return n == 0 || accessibleBytes(p, n, true) == n; }
