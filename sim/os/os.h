// What the simulator needs from the operating system, in one place: the
// model's lock, the clock, sleeping, the simulator's own threads, where
// its scenario file is, reporting a mistake, and telling the host that a
// device came or went. windows.cpp implements it for the stand-in
// ftd2xx.dll, posix.cpp for the stand-in libftd2xx.so; the rest of the
// simulator is the same source on both.
//
// Nothing here includes a header of the simulator above it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace zrksim::os {

// ---- the model's lock: one, never held across a sleep or a wait ----
void lock();
void unlock();

// ---- clock and sleeping ----
uint64_t nowMicros();  // monotonic
void sleepMillis(uint32_t ms);
void yieldThread();
uint32_t currentThreadId();  // as the call log records it

// ---- the simulator's threads ----
// Runs body on a new thread that keeps the library loaded until body has
// returned, so an unload cannot take the code from under it. False when
// no thread could be made.
bool startThread(void (*body)());

// Set once the library is being unloaded; threads check it when they wake.
bool unloading();

// ---- the scenario file ----
enum class ScenarioSource { None, Read, Unreadable };
// ZRKSIM_SCENARIO when it is set (set but empty: no scenario), else
// zrksim.zrk next to the library when that file exists. On Read, `text`
// holds the file; on Unreadable, `why` says what went wrong. `name` is
// the path for messages (UTF-8). A file above maxBytes is unreadable.
ScenarioSource readScenario(std::string &name, std::string &text, std::string &why, size_t maxBytes);

// A line of the simulator's own, to standard error (and the debugger).
void report(const std::string &text);

// What the system does when a device comes or goes, for this process's
// windows only (Windows); a no-op where D2XX hosts learn of changes by
// listing the devices again (Linux).
void announceDeviceChange();

}  // namespace zrksim::os

// The simulator's hooks, called by the platform file when the library is
// loaded (before any export can be called; on Windows with the loader lock
// held, so it must start no thread and wait for nothing) and unloaded.
namespace zrksim {
void onLibraryLoad();
}
