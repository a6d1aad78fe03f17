// Host-side chores for the driver tests, under Wine and natively on Linux:
// load the driver of this bitness from the test's folder, bind the
// simulator that it loaded, pump messages, wait for conditions and read the
// simulator's call log. What differs per system is in fixture_win32.cpp
// and tests/linux/fixture_posix.cpp; the rest is fixture.cpp.
#pragma once

#ifdef _WIN32
#include <windows.h>
#endif

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "include/zarnik.h"
#include "include/zarnik_client.h"
#include "sim/zrksim.h"
#include "sim/zrksim_client.h"

#if defined(_WIN64)
#define ZRK_DLL_NAME L"Zarnik64.dll"
#elif defined(_WIN32)
#define ZRK_DLL_NAME L"Zarnik32.dll"
#else
#define ZRK_DLL_NAME "libzarnik.so"
#endif

// A file's path as the system spells it.
#ifdef _WIN32
using TestPath = std::wstring;
#else
using TestPath = std::string;
#endif

// The driver's exports, and the module they came from.
using DriverApi = ZarnikClient;

// The simulator's control exports, and the module they came from.
struct SimApi : ZrkSim {
  ZrkSim::Library module = nullptr;
};

// The folder of the running test program, with a trailing (back)slash.
TestPath exeFolder();

// Loads the driver from the test's folder (and so the simulator next to
// it) and binds both. Returns false with a message on failure.
bool loadDriver(DriverApi &driver, SimApi &sim);
void unloadDriver(DriverApi &driver);
bool bindSim(ZrkSim::Library module, SimApi &sim);

// The driver and simulator of this test process, loaded once; the
// simulator is reset for each test by the fixture below.
DriverApi &driver();
SimApi &sim();

// The driver opens its trace when it loads: this loads it with ZRK_TRACE
// set to a fresh temporary file and returns the file's path, or an empty
// path when the driver of this process was loaded already.
TestPath loadDriverWithTrace();
// A file's whole text; empty when it cannot be read.
std::string readFileText(const TestPath &path);
std::uint64_t testFileSize(const TestPath &path);
void deleteTestFile(const TestPath &path);
// How the trace ends its lines on this system.
#ifdef _WIN32
constexpr const char *TRACE_NEWLINE = "\r\n";
#else
constexpr const char *TRACE_NEWLINE = "\n";
#endif

// Pages a host may point into by mistake: page 0 is readable and ends
// right before the no-access page 1; page 2 is a guard page (Windows; on
// Linux, which has none for a host's memory, another no-access page),
// page 3 is read-only and starts with the float 7.0; `freed` was released
// again.
class HostPages {
 public:
  HostPages();
  ~HostPages();
  HostPages(const HostPages &) = delete;
  HostPages &operator=(const HostPages &) = delete;
  // The bytes placed so that their last one is the last readable byte.
  const void *beforeNoAccess(const void *bytes, size_t n);
  // Whether page 2 is still a guard page (always on Linux).
  bool guardIntact();
  size_t page = 0;
  uint8_t *base = nullptr;
  void *freed = nullptr;
  // Linux: whether the freed page's address is held back from reuse.
  bool freedHeld = false;
};

// UTF-16 text in the system's 8-bit text, as the driver puts it on the
// wire (the ANSI code page on Windows, UTF-8 on Linux).
std::string systemText(const char16_t *text);

// Sleeps without pumping.
void pauseMs(unsigned ms);
// Milliseconds from a monotonic clock.
std::uint64_t tickMs();
// A page of memory that can be read but not written, and its release.
void *readOnlyPage();
void freeReadOnlyPage(void *page);

// Dispatches this thread's messages for about ms milliseconds.
void pumpMessages(unsigned ms);
// Pumps messages until done() or the time is up; returns done().
bool pumpUntil(const std::function<bool()> &done, unsigned ms);
// Waits without pumping until done() or the time is up.
bool waitUntil(const std::function<bool()> &done, unsigned ms);

// The simulator's log, whole or of one function.
std::vector<SimCall> simLog();
std::vector<SimCall> simCalls(const char *fn);
std::vector<std::string> simCallNames();
std::string bytesHex(const uint8_t *bytes, size_t n);
std::string writtenHex(const SimCall &call);

// Adds n ZRK devices with descriptions "ZRK device k".
void addZrkDevices(int n);

// Samples as a host callback sees them.
struct Received {
  int32_t channel;
  float value;
  unsigned long thread;
};
// The calling thread's id, as Received carries it.
unsigned long currentThread();
void clearReceived();
std::vector<Received> received();
size_t receivedCount();
void ZRK_CALL recordSample(int32_t channel, float value);

// Frames of channel 1..8 carrying value.
std::vector<uint8_t> frameBytes(int channel, float value);

std::uint32_t floatBits(float f);

#ifdef _WIN32
// Handles this process holds open. GetProcessHandleCount gives 0 under
// Wine, so the handle table is probed entry by entry.
unsigned openHandleCount();

// The top-level window of this process with this title (FindWindow would
// also find the windows of other test processes on the same desktop).
HWND findOwnWindow(const wchar_t *title);
#endif

// Gain 1 and offset 0 as the device's replies at start-up: a sample
// arrives with the value the device sent.
void calibrateUnit(SimApi &s, int device = 1);
inline void calibrateUnit(int device = 1) { calibrateUnit(sim(), device); }

// How the opened device hands its samples to the host.
enum class Delivery { CallerThread, CrossThread, Queue };

// Adds one unit-calibrated device and opens it in mode; cb is registered
// unless it is null. Returns OPENPORT's result.
intptr_t openUnitDevice(Delivery mode, SampleCallback cb = recordSample, const char *description = "ZRK");

#ifdef _WIN32
// The hidden window that delivers samples on the calling thread, if it has
// one.
HWND callerThreadWindow();
#endif
// Whether the calling thread has that window (never on Linux, where the
// driver makes none).
bool callerThreadWindowExists();

// Whether samples of a run opened in mode reach the callback on the thread
// that opened it. On Windows the default mode delivers there, through the
// hidden window, while that thread dispatches; Linux has no window, so
// both callback modes call back on the driver's own thread.
bool deliversOnOpeningThread(Delivery mode);

// Lets the driver notice a device change and act on it. On Windows this is
// WM_DEVICECHANGE (DBT_DEVNODES_CHANGED) sent to this process's windows, as
// the system broadcasts it; it returns once the driver has acted. Linux has
// no device notifications: the run's thread looks at device 1 every 500 ms
// (and after a failed read), so this waits past the next look and the
// reopen it may start.
void noticeDeviceChange();

#include <gtest/gtest.h>

// Every test starts from a fresh simulator and ends by checking that no
// closed or unknown handle reached D2XX.
class DriverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Devices left open by an earlier test of the same process would hold
    // handles the reset invalidates.
    driver().CLOSEPORT();
    sim().Reset();
    clearReceived();
  }
  void TearDown() override { EXPECT_EQ(sim().HandleFaults(), 0u) << "a closed handle reached D2XX"; }
};
