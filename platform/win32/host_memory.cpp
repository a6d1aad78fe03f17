// The host's pointers, checked against Windows' view of the pages.
#include <windows.h>

#include "platform/platform.h"

namespace {

constexpr DWORD READABLE = PAGE_READONLY | PAGE_READWRITE | PAGE_WRITECOPY | PAGE_EXECUTE_READ |
                           PAGE_EXECUTE_READWRITE | PAGE_EXECUTE_WRITECOPY;
constexpr DWORD WRITABLE = PAGE_READWRITE | PAGE_WRITECOPY | PAGE_EXECUTE_READWRITE | PAGE_EXECUTE_WRITECOPY;

// A guard page faults on its first touch (and loses its guard, so a
// thread's stack could no longer grow through it): never touched here.
bool accessible(const MEMORY_BASIC_INFORMATION &info, DWORD access) {
  return info.State == MEM_COMMIT && (info.Protect & access) && !(info.Protect & PAGE_GUARD);
}

// How many bytes from p can be accessed without a fault, up to the limit.
// The host's pointer is checked with the system's view of the pages, one
// run of like pages at a time, rather than by touching it: a null, freed,
// no-access or guard page, or a small integer passed as a pointer, gives 0.
std::size_t accessibleBytes(const void *p, std::size_t limit, DWORD access) {
  if (!p) return 0;
  std::size_t total = 0;
  auto address = reinterpret_cast<std::uintptr_t>(p);
  while (total < limit) {
    MEMORY_BASIC_INFORMATION info;
    if (!VirtualQuery(reinterpret_cast<void *>(address), &info, sizeof info) || !accessible(info, access)) break;
    const auto end = reinterpret_cast<std::uintptr_t>(info.BaseAddress) + info.RegionSize;
    if (end <= address) break;
    total += end - address;
    address = end;
  }
  return total < limit ? total : limit;
}

}  // namespace

std::size_t readableHostBytes(const void *p, std::size_t limit) { return accessibleBytes(p, limit, READABLE); }

bool writableHostBytes(void *p, std::size_t n) { return accessibleBytes(p, n, WRITABLE) == n; }
