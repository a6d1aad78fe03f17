#include "text.h"

#include <cstdarg>
#include <cstdio>

#include "zarnik.h"

namespace zrkmon {

std::string format(const char *fmt, ...) {
  char buf[512];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  return buf;
}

std::string number(double v) { return format("%.7g", v); }

namespace {
FILE *console = nullptr;
}  // namespace

FILE *consoleStream() { return console ? console : stdout; }

void moveConsoleToStderr() { console = stderr; }

void say(const char *fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::vfprintf(consoleStream(), fmt, ap);
  va_end(ap);
}

// Every driver result is shown with its meaning, never as a bare number.
std::string resultText(intptr_t code) { return format("%lld %s", static_cast<long long>(code), zrk_result_text(code)); }

// Code points beyond the basic plane (only where wchar_t holds them)
// become surrogate pairs.
std::u16string commandText(const std::wstring &text) {
  std::u16string out;
  for (const wchar_t c : text) {
    const uint32_t cp = static_cast<uint32_t>(c);
    if (cp > 0xFFFF) {
      out += static_cast<char16_t>(0xD800 + ((cp - 0x10000) >> 10));
      out += static_cast<char16_t>(0xDC00 + ((cp - 0x10000) & 0x3FF));
    } else {
      out += static_cast<char16_t>(cp);
    }
  }
  return out;
}

}  // namespace zrkmon
