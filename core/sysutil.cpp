#include "core/sysutil.h"

#include <mmsystem.h>

#include <atomic>

namespace {
std::atomic<bool> timerRaised{false};
}  // namespace

void sleepMs(DWORD ms) {
  if (!timerRaised.load(std::memory_order_acquire) && !timerRaised.exchange(true)) {
    timeBeginPeriod(1);
  }
  Sleep(ms);
}

// The frequency is asked for each time rather than kept in a function-local
// static: the guard of such a static runs pthread_once of the static
// winpthreads, which gives the calling thread a thread handle and an event
// that stay open until that thread ends, two handles left behind by every
// load of the driver.
std::uint64_t monotonicMicros() {
  LARGE_INTEGER frequency;
  QueryPerformanceFrequency(&frequency);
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
