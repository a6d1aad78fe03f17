// Text helpers shared by the window, the worker and the drawing.
#pragma once

#include <string>

namespace scope {

std::wstring widen(const std::string &s);  // from UTF-8
std::string utf8(const std::wstring &w);
std::wstring trimmed(const std::wstring &s);
// The whole text (blanks around it aside) as a finite number.
bool parseNumber(const std::wstring &s, double &v);
// %g with `digits` significant digits.
std::wstring number(double v, int digits = 7);

}  // namespace scope
