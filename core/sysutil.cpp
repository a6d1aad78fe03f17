#include "core/sysutil.h"

#include <mmsystem.h>

#include <atomic>

namespace {
std::atomic<bool> timerRaised{false};

LARGE_INTEGER counterFrequency() {
  LARGE_INTEGER f;
  QueryPerformanceFrequency(&f);
  return f;
}
}  // namespace

void sleepMs(DWORD ms) {
  if (!timerRaised.load(std::memory_order_acquire) && !timerRaised.exchange(true)) {
    timeBeginPeriod(1);
  }
  Sleep(ms);
}

std::uint64_t monotonicMicros() {
  static const LARGE_INTEGER frequency = counterFrequency();
  LARGE_INTEGER now;
  QueryPerformanceCounter(&now);
  const std::uint64_t ticks = static_cast<std::uint64_t>(now.QuadPart);
  const std::uint64_t f = static_cast<std::uint64_t>(frequency.QuadPart);
  return ticks / f * 1000000u + ticks % f * 1000000u / f;
}

std::uint64_t monotonicMs() { return monotonicMicros() / 1000u; }

void showErrorBox(const wchar_t *text, const wchar_t *title) {
  HWND owner = GetForegroundWindow();
  DWORD ownerProcess = 0;
  if (owner) GetWindowThreadProcessId(owner, &ownerProcess);
  if (ownerProcess != GetCurrentProcessId()) owner = nullptr;
  MessageBoxW(owner, text, title, MB_OK);
}
