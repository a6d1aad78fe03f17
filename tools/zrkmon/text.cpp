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

}  // namespace zrkmon
