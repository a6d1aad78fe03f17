// Text helpers shared by zrkmon's parts.
#pragma once

#include <cstdint>
#include <cstdio>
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
// Where zrkmon's own lines go (the live view, command results, the
// summary): standard output, or standard error once --csv - has taken
// standard output for the rows.
FILE *consoleStream();
void moveConsoleToStderr();
// printf to consoleStream().
void say(const char *fmt, ...) __attribute__((format(ZRKMON_PRINTF_FORMAT, 1, 2)));
// A driver result with its meaning: "-400 device refused ...".
std::string resultText(intptr_t code);
// A command as the driver takes it, UTF-16: wchar_t is UTF-16 on Windows
// but holds whole code points on Linux, so L"..." cannot go to the driver.
std::u16string commandText(const std::wstring &text);

}  // namespace zrkmon
