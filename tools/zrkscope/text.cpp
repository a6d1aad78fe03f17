/*
 * Trims text and converts between text and numbers.
 */
#include "text.h"

#include <cmath>
#include <cwchar>

namespace scope {

std::wstring trimmed(const std::wstring &s) {
  const size_t a = s.find_first_not_of(L" \t"), b = s.find_last_not_of(L" \t");
  // Blank text gives npos, which must not reach substr().
  return a == std::wstring::npos ? std::wstring() : s.substr(a, b - a + 1);
}

bool parseNumber(const std::wstring &s, double &v) {
  const std::wstring t = trimmed(s);
  if (t.empty()) return false;
  wchar_t *end = nullptr;
  v = std::wcstod(t.c_str(), &end);
  // "1.5x" stops at the x and is refused, but v has been overwritten by then.
  return end && *end == 0 && std::isfinite(v);
}

std::wstring number(double v, int digits) {
  wchar_t buf[40];
  std::swprintf(buf, 40, L"%.*g", digits, v);
  return buf;
}

}  // namespace scope
