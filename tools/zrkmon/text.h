// Text helpers shared by zrkmon's parts.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>

#include "host.h"

namespace zrkmon {

using zrktools::narrow;

std::string format(const char *fmt, ...) __attribute__((format(gnu_printf, 1, 2)));
std::string number(double v);
// A driver result with its meaning: "-400 device refused ...".
std::string resultText(intptr_t code);
std::string systemMessage(DWORD error);

}  // namespace zrkmon
