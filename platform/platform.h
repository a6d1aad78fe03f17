// The platform seam: what the driver asks of the operating system, in one
// place. Everything above this folder is written once; each system has its
// folder here with the same functions:
//
//   platform/win32/   Windows 7 SP1 and later (Zarnik64.dll, Zarnik32.dll)
//   platform/posix/   Linux (libzarnik.so)
//
// The types each system defines (its lock, its library and module handles,
// FTDI's D2XX integer types as that system's D2XX library declares them)
// come from the system's types.h. The waits on a word of memory are in
// address_wait.h, the run's threads in background.h.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#if defined(_WIN32)
#include "platform/win32/types.h"
#else
#include "platform/posix/types.h"
#endif

// ---------------------------------------------------------------- clock, sleeps, threads

// Sleeps ms milliseconds. On Windows the first pause in the process raises
// the system timer resolution to 1 ms (never lowered again): the stream
// poll of 3 ms and the command poll of 1 ms would otherwise stretch to a
// 15.6 ms tick.
void sleepMs(std::uint32_t ms);
// Milliseconds from a monotonic clock.
std::uint64_t monotonicMs();
// Microseconds from the same clock, for finer waits.
std::uint64_t monotonicMicros();
// Seconds from the same clock at its full resolution: the time base of
// the stream's frame times (QueryPerformanceCounter, CLOCK_MONOTONIC).
double monotonicSeconds();
// The calling thread's id as the system numbers it (what the trace shows).
std::uint32_t currentThreadId();

// ---------------------------------------------------------------- reports and the trace

// A problem the host's user must see: a plain OK box on Windows (owned by
// the foreground window when it belongs to this process), one line
// "title: text" on standard error elsewhere.
void showErrorBox(const wchar_t *text, const wchar_t *title);

// The trace's output, named by ZRK_TRACE when the driver loads (a file,
// appended to; "debug" for the debugger's output on Windows, standard error
// elsewhere). False when ZRK_TRACE is unset or the file cannot be opened;
// otherwise `bytesBefore` is the size the file had.
bool openTraceOutput(std::uint64_t &bytesBefore);
void writeTraceOutput(const char *bytes, std::size_t n);
void closeTraceOutput();

// ---------------------------------------------------------------- FTDI's library

// Loads the D2XX library by the system's rules (D2XX_LIBRARY_NAME, see
// types.h); null when none was found. `why` gets the system's reason.
LibraryHandle loadD2xxLibrary(std::string &why);
// Tells the user that the D2XX library could not be loaded (`why`: what
// loadD2xxLibrary said). Returns whether each entry point is then to be
// named as missing too. Windows shows the box with the library's name and
// the box "Cannot load FTDI library", and then one box per entry point;
// Linux writes one line that names the library and the folders looked in,
// which says all there is to say.
bool reportD2xxNotLoaded(const std::string &why);
// The entry point `name` of a loaded library, or null.
void *librarySymbol(LibraryHandle library, const char *name);
void freeLibrary(LibraryHandle library);

// A thread still runs the driver's code when the unload has to finish:
// the module stays mapped for the rest of the process where the system
// still allows a pin then (Windows). False where it does not (Linux): the
// module is unmapped as soon as the unload returns, so the unload has to
// wait for the thread to leave.
bool keepModuleMappedAfterUnload(ModuleHandle module);
// A run's thread did not return when its run ended (a host callback that
// does not return): where only a pin taken before the unload keeps the
// module mapped, it is taken now.
void keepModuleForStuckThread(ModuleHandle module);

// ---------------------------------------------------------------- memory

// Zeroed whole pages, backed by memory only where they are touched; null
// when none can be had.
void *allocatePages(std::size_t bytes);
void freePages(void *pages, std::size_t bytes);

// The host's pointers are checked by asking the system, never by touching
// them: how many bytes from p can be read (up to limit), and whether n
// bytes from p can be written. A null pointer, a small integer passed as a
// pointer, freed or protected memory gives 0 or false.
std::size_t readableHostBytes(const void *p, std::size_t limit);
bool writableHostBytes(void *p, std::size_t n);

// ---------------------------------------------------------------- text

// UTF-16 text in the system's 8-bit encoding (the ANSI code page on
// Windows, UTF-8 elsewhere), as commands go on the wire; none when a
// character has no exact form there (a lone surrogate; on Windows any
// character the code page lacks, which the system would otherwise replace
// by a look-alike or '?', making it another command).
std::optional<std::string> wideToSystemText(std::u16string_view text);
// 8-bit text from D2XX (a device description) as UTF-16, at most
// maxUnits units.
std::u16string systemTextToWide(const char *text, std::size_t maxUnits);
