// Host-side chores for the driver tests under Wine: load the driver of this
// bitness from the test's folder, bind the simulator that it loaded, pump
// messages, wait for conditions and read the simulator's call log.
#pragma once

#include <windows.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "include/zarnik.h"
#include "include/zarnik_client.h"
#include "sim/zrksim.h"
#include "sim/zrksim_client.h"

#ifdef _WIN64
#define ZRK_DLL_NAME L"Zarnik64.dll"
#else
#define ZRK_DLL_NAME L"Zarnik32.dll"
#endif

// The driver's exports, and the module they came from.
using DriverApi = ZarnikClient;

// The simulator's control exports, and the module they came from.
struct SimApi : ZrkSim {
  HMODULE module = nullptr;
};

// The folder of the running test program, with a trailing backslash.
std::wstring exeFolder();

// Loads the driver from the test's folder (and so the simulator next to
// it) and binds both. Returns false with a message on failure.
bool loadDriver(DriverApi &driver, SimApi &sim);
void unloadDriver(DriverApi &driver);
bool bindSim(HMODULE module, SimApi &sim);

// The driver and simulator of this test process, loaded once; the
// simulator is reset for each test by the fixture below.
DriverApi &driver();
SimApi &sim();

// The driver opens its trace when it loads: this loads it with ZRK_TRACE
// set to a fresh temporary file and returns the file's path, or an empty
// path when the driver of this process was loaded already.
std::wstring loadDriverWithTrace();
// A file's whole text; empty when it cannot be read.
std::string readFileText(const std::wstring &path);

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
  DWORD thread;
};
void clearReceived();
std::vector<Received> received();
size_t receivedCount();
void ZRK_CALL recordSample(int32_t channel, float value);

// Frames of channel 1..8 carrying value.
std::vector<uint8_t> frameBytes(int channel, float value);

std::uint32_t floatBits(float f);

// Handles this process holds open. GetProcessHandleCount gives 0 under
// Wine, so the handle table is probed entry by entry.
unsigned openHandleCount();

// The top-level window of this process with this title (FindWindow would
// also find the windows of other test processes on the same desktop).
HWND findOwnWindow(const wchar_t *title);

// Gain 1 and offset 0 as the device's replies at start-up: a sample
// arrives with the value the device sent.
void calibrateUnit(SimApi &s, int device = 1);
inline void calibrateUnit(int device = 1) { calibrateUnit(sim(), device); }

// How the opened device hands its samples to the host.
enum class Delivery { CallerThread, CrossThread, Queue };

// Adds one unit-calibrated device and opens it in mode; cb is registered
// unless it is null. Returns OPENPORT's result.
intptr_t openUnitDevice(Delivery mode, SampleCallback cb = recordSample, const char *description = "ZRK");

// The hidden window that delivers samples on the calling thread, if it has
// one.
HWND callerThreadWindow();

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
