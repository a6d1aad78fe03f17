// Text helpers shared by zrkmon's parts.
#pragma once

#include <cstdint>
#include <string>

#include "host.h"

namespace zrkmon {

using zrktools::narrow;
using zrktools::systemMessage;

// MinGW checks formats as its C library reads them only under gnu_printf.
#ifdef _WIN32
#define ZRKMON_PRINTF_FORMAT gnu_printf
#else
#define ZRKMON_PRINTF_FORMAT printf
#endif
std::string format(const char *fmt, ...) __attribute__((format(ZRKMON_PRINTF_FORMAT, 1, 2)));
std::string number(double v);
// A driver result with its meaning: "-400 device refused ...".
std::string resultText(intptr_t code);

}  // namespace zrkmon
