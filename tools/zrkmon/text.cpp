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

// Every driver result is shown with its meaning, never as a bare number.
std::string resultText(intptr_t code) { return format("%lld %s", static_cast<long long>(code), zrk_result_text(code)); }

std::string systemMessage(DWORD error) {
  wchar_t *text = nullptr;
  FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                 error, 0, reinterpret_cast<wchar_t *>(&text), 0, nullptr);
  std::string out = text ? narrow(text) : std::string();
  if (text) LocalFree(text);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r' || out.back() == ' ')) out.pop_back();
  return format("error %lu", error) + (out.empty() ? "" : " (" + out + ")");
}

}  // namespace zrkmon
