#include <windows.h>

#include "protocol/commands.h"
#include "protocol/wire.h"

namespace {

// Host strings are read through this many bytes at most: anything longer
// is far beyond what a command frame holds and is rejected anyway.
constexpr std::size_t HOST_TEXT_LIMIT = 4096;

bool readablePage(const MEMORY_BASIC_INFORMATION &info) {
  constexpr DWORD readable = PAGE_READONLY | PAGE_READWRITE | PAGE_WRITECOPY | PAGE_EXECUTE_READ |
                             PAGE_EXECUTE_READWRITE | PAGE_EXECUTE_WRITECOPY;
  return info.State == MEM_COMMIT && (info.Protect & readable) && !(info.Protect & PAGE_GUARD);
}

// How many bytes from p may be read without faulting, up to the limit. A
// host's string may sit at the very end of its memory, and a one-character
// 8-bit command cannot be told from UTF-16 without looking one unit on.
std::size_t readableBytes(const void *p) {
  if (!p) return 0;
  std::size_t total = 0;
  auto address = reinterpret_cast<std::uintptr_t>(p);
  while (total < HOST_TEXT_LIMIT) {
    MEMORY_BASIC_INFORMATION info;
    if (!VirtualQuery(reinterpret_cast<void *>(address), &info, sizeof info) || !readablePage(info)) break;
    const auto end = reinterpret_cast<std::uintptr_t>(info.BaseAddress) + info.RegionSize;
    total += end - address;
    address = end;
  }
  return total < HOST_TEXT_LIMIT ? total : HOST_TEXT_LIMIT;
}

}  // namespace

std::u16string hostTextToWide(const void *argument) { return zrk::hostTextToWide(argument, readableBytes(argument)); }

std::string wideToAnsiBytes(std::u16string_view text) {
  if (text.empty()) return {};
  const auto *wide = reinterpret_cast<const wchar_t *>(text.data());
  const int length = static_cast<int>(text.size());
  const int bytes = WideCharToMultiByte(CP_ACP, 0, wide, length, nullptr, 0, nullptr, nullptr);
  if (bytes <= 0) return {};
  std::string out(static_cast<std::size_t>(bytes), '\0');
  WideCharToMultiByte(CP_ACP, 0, wide, length, out.data(), bytes, nullptr, nullptr);
  return out;
}
