#include "text.h"

#include <windows.h>

#include <cmath>
#include <cwchar>

namespace scope {

std::wstring widen(const std::string &s) {
  if (s.empty()) return {};
  const int n = MultiByteToWideChar(CP_UTF8, 0, s.c_str(), static_cast<int>(s.size()), nullptr, 0);
  std::wstring out(static_cast<size_t>(n), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, s.c_str(), static_cast<int>(s.size()), &out[0], n);
  return out;
}

std::string utf8(const std::wstring &w) {
  if (w.empty()) return {};
  const int n = WideCharToMultiByte(CP_UTF8, 0, w.c_str(), static_cast<int>(w.size()), nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_UTF8, 0, w.c_str(), static_cast<int>(w.size()), &out[0], n, nullptr, nullptr);
  return out;
}

std::wstring trimmed(const std::wstring &s) {
  const size_t a = s.find_first_not_of(L" \t"), b = s.find_last_not_of(L" \t");
  return a == std::wstring::npos ? std::wstring() : s.substr(a, b - a + 1);
}

bool parseNumber(const std::wstring &s, double &v) {
  const std::wstring t = trimmed(s);
  if (t.empty()) return false;
  wchar_t *end = nullptr;
  v = std::wcstod(t.c_str(), &end);
  return end && *end == 0 && std::isfinite(v);
}

std::wstring number(double v, int digits) {
  wchar_t buf[40];
  std::swprintf(buf, 40, L"%.*g", digits, v);
  return buf;
}

}  // namespace scope
