// Text helpers shared by zrkmon's parts.
#pragma once

#include <windows.h>

#include <cstdint>
#include <string>

namespace zrkmon {

std::string narrow(const std::wstring &w);
std::string format(const char *fmt, ...) __attribute__((format(gnu_printf, 1, 2)));
std::string number(double v);
// A driver result with its meaning: "-400 device refused ...".
std::string resultText(intptr_t code);
std::string systemMessage(DWORD error);
// The folder of zrkmon.exe, with a trailing separator.
std::wstring exeFolder();

}  // namespace zrkmon
