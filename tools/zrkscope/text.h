// Text helpers shared by the window, the worker and the drawing.
#pragma once

#include <string>

#include "host.h"

namespace scope {

using zrktools::narrow;
using zrktools::widen;

std::wstring trimmed(const std::wstring &s);
// The whole text (blanks around it aside) as a finite number.
bool parseNumber(const std::wstring &s, double &v);
// %g with `digits` significant digits.
std::wstring number(double v, int digits = 7);

}  // namespace scope
