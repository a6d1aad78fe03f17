// Discovery, opening and closing of ZRK devices, seen through the exports
// and the simulator's call log.
#include <cstring>
#include <functional>
#include <string>

#include "tests/win/fixture.h"

namespace {

using Ports = DriverTest;

// Runs OPENPORT and CLOSEPORT against simulated devices and checks the return codes, DEVICECOUNT
// and the D2XX calls the simulator logged. A test adds devices, may arm a failure with FailCall,
// opens, and then reads the log, which accumulates until LogClear or Reset separates one phase
// from the next. Device numbers in the log count from 1, while the index given to FT_Open counts
// from 0. The Trace tests read the driver's trace file instead, so each needs a process in which
// the driver is not loaded yet.
size_t countCalls(const char *fn) { return simCalls(fn).size(); }

TEST_F(Ports, OnlyDescriptionsStartingWithZrkAreOpened) {
  // The match is case-sensitive and anchored at the first character: "ZRKx" passes, while "zrk", "
  // ZRK" and the too short "ZR" do not.
  struct Case {
    const char *description;
    bool opened;
  } cases[] = {
      {"ZRK", true}, {"ZRK Measurement 8ch", true}, {"ZRKx", true}, {"zrk", false}, {" ZRK", false}, {"ZR", false},
      {"", false},   {"FT232R USB UART", false}};
  for (const Case &c : cases) {
    // Starts each case with an empty device list and log, so the counts of 0 or 1 belong to this
    // description alone.
    sim().Reset();
    sim().AddDevice(c.description);
    driver().OPENPORT();
    EXPECT_EQ(driver().DEVICECOUNT(), c.opened ? 1 : 0) << c.description;
    EXPECT_EQ(countCalls("FT_Open"), c.opened ? 1u : 0u) << c.description;
    driver().CLOSEPORT();
  }
}

TEST_F(Ports, NonZrkDeviceBetweenTwoIsSkipped) {
  sim().AddDevice("ZRK first");
  sim().AddDevice("USB Serial");
  sim().AddDevice("ZRK second");
  EXPECT_EQ(driver().OPENPORT(), 0);
  EXPECT_EQ(driver().DEVICECOUNT(), 2);
  const auto opens = simCalls("FT_Open");
  ASSERT_EQ(opens.size(), 2u);
  EXPECT_EQ(opens[0].args[0], 0u);
  // The skipped device keeps its D2XX index 1, so the second ZRK device is opened by index 2
  // although the driver counts only two devices.
  EXPECT_EQ(opens[1].args[0], 2u);
  // Commands go to device 1 only.
  for (const SimCall &w : simCalls("FT_Write")) EXPECT_EQ(w.device, 1);
}

TEST_F(Ports, FifthDeviceIsNeverOpenedAndTheFourStartUp) {
  addZrkDevices(5);
  EXPECT_EQ(driver().OPENPORT(), 0);
  EXPECT_EQ(driver().DEVICECOUNT(), 4);
  const auto opens = simCalls("FT_Open");
  ASSERT_EQ(opens.size(), 4u);
  // Indices 0 to 3 are opened in order; the fifth device would have been index 4.
  for (uint64_t i = 0; i < 4; ++i) EXPECT_EQ(opens[i].args[0], i);
  // The start-up ran: calibration was read from device 1.
  bool gainAsked = false;
  // Searches all writes, since the test asks only whether the gain query was sent, not at which
  // place in the start-up.
  for (const SimCall &w : simCalls("FT_Write"))
    if (writtenHex(w) == "21 30 30 31 3A 47 41 49 4E 3F 0D 00") gainAsked = true;
  EXPECT_TRUE(gainAsked);
}

TEST_F(Ports, OneOpenMakesTheSetupCallsInOrderWithTheirValues) {
  sim().AddDevice("ZRK");
  driver().OPENPORT();
  const auto log = simLog();
  ASSERT_GE(log.size(), 7u);
  const char *expected[] = {"FT_CreateDeviceInfoList", "FT_GetDeviceInfoDetail",    "FT_Open",
                            "FT_SetBaudRate",          "FT_SetDataCharacteristics", "FT_SetFlowControl",
                            "FT_SetLatencyTimer"};
  for (size_t i = 0; i < 7; ++i) EXPECT_STREQ(log[i].fn, expected[i]) << i;
  EXPECT_EQ(log[1].args[0], 0u);  // index
  EXPECT_EQ(log[2].args[0], 0u);
  // The handle is taken from the first call after FT_Open; the three settings that follow must use
  // the same one.
  const uint64_t handle = log[3].handle;
  EXPECT_NE(handle, 0u);
  EXPECT_EQ(log[3].args[0], 921600u);
  // In D2XX terms: 8 data bits, one stop bit, no parity.
  EXPECT_EQ(log[4].args[0], 8u);
  EXPECT_EQ(log[4].args[1], 0u);
  EXPECT_EQ(log[4].args[2], 0u);
  // No flow control, hence no XON and XOFF characters either.
  EXPECT_EQ(log[5].args[0], 0u);
  EXPECT_EQ(log[5].args[1], 0u);
  EXPECT_EQ(log[5].args[2], 0u);
  // The latency timer is in milliseconds, so the chip passes on a partly filled buffer after 1 ms.
  EXPECT_EQ(log[6].args[0], 1u);
  for (size_t i = 4; i < 7; ++i) EXPECT_EQ(log[i].handle, handle);
  // Next comes the start-up: command mode begins with a purge of both queues.
  EXPECT_STREQ(log[7].fn, "FT_Purge");
  EXPECT_EQ(log[7].args[0], 3u);
}

TEST_F(Ports, DetailQueryFailingReturnsMinus400AndKeepsEarlierDevicesOpen) {
  addZrkDevices(2);
  // Makes the second detail query fail, when device 1 is already open; that is why one device is
  // counted and none has been closed.
  sim().FailCall("FT_GetDeviceInfoDetail", 0, 2, SIM_FT_IO_ERROR);
  EXPECT_EQ(driver().OPENPORT(), -400);
  EXPECT_EQ(driver().DEVICECOUNT(), 1);
  EXPECT_EQ(countCalls("FT_Close"), 0u);
  EXPECT_EQ(countCalls("FT_Write"), 0u) << "no start-up after -400";
  // Cleared so that the one FT_Close counted below can only come from CLOSEPORT.
  sim().LogClear();
  driver().CLOSEPORT();
  EXPECT_EQ(countCalls("FT_Close"), 1u);
}

TEST_F(Ports, SettingFailingOnSecondDeviceClosesItAndReturnsMinus500) {
  addZrkDevices(2);
  sim().FailCall("FT_SetBaudRate", 2, 1, SIM_FT_IO_ERROR);
  EXPECT_EQ(driver().OPENPORT(), -500);
  // Device 2 stays in the count although its handle was closed when the setting failed: the count
  // covers slots, not open handles.
  EXPECT_EQ(driver().DEVICECOUNT(), 2);
  const auto closes = simCalls("FT_Close");
  ASSERT_EQ(closes.size(), 1u);
  EXPECT_EQ(closes[0].device, 2);
  EXPECT_EQ(countCalls("FT_Write"), 0u);
  sim().LogClear();
  EXPECT_EQ(driver().CLOSEPORT(), 0);
  const auto later = simCalls("FT_Close");
  ASSERT_EQ(later.size(), 1u);
  // Only device 1 is left to close; another FT_Close for device 2 would mean its old handle had
  // been kept.
  EXPECT_EQ(later[0].device, 1);
  EXPECT_EQ(driver().DEVICECOUNT(), 0);
}

TEST_F(Ports, EachSettingFailureStopsTheSetupOfThatDevice) {
  // Listed in the order the driver makes the calls, which the inner loop relies on: when entry 1
  // fails, entries 2 and 3 must not have been called.
  const char *settings[] = {"FT_SetBaudRate", "FT_SetDataCharacteristics", "FT_SetFlowControl", "FT_SetLatencyTimer"};
  for (int i = 0; i < 4; ++i) {
    sim().Reset();
    sim().AddDevice("ZRK");
    sim().FailCall(settings[i], 1, 1, SIM_FT_IO_ERROR);
    EXPECT_EQ(driver().OPENPORT(), -500) << settings[i];
    for (int later = i + 1; later < 4; ++later) EXPECT_EQ(countCalls(settings[later]), 0u) << settings[i];
    EXPECT_EQ(countCalls("FT_Close"), 1u);
    driver().CLOSEPORT();
    // The log was not cleared, so a total still at 1 shows that CLOSEPORT added no close.
    EXPECT_EQ(countCalls("FT_Close"), 1u) << "the closed handle is not closed again";
  }
}

TEST_F(Ports, OpenFailureLeavesSlotEmptyAndCounted) {
  addZrkDevices(2);
  sim().FailCall("FT_Open", 0, 1, SIM_FT_DEVICE_NOT_OPENED);
  // Without device 1 the calibration cannot be read.
  EXPECT_EQ(driver().OPENPORT(), -600);
  // The failed first open still takes up a slot, so two are counted while only device 2 has a
  // handle to close later.
  EXPECT_EQ(driver().DEVICECOUNT(), 2);
  EXPECT_EQ(countCalls("FT_Write"), 0u);
  sim().LogClear();
  driver().CLOSEPORT();
  const auto closes = simCalls("FT_Close");
  ASSERT_EQ(closes.size(), 1u);
  EXPECT_EQ(closes[0].device, 2);
}

TEST_F(Ports, SecondOpenClosesAndRecountsTheSameDevices) {
  addZrkDevices(2);
  EXPECT_EQ(driver().OPENPORT(), 0);
  const auto first = simCalls("FT_Open");
  // Opening again without CLOSEPORT must first close both handles. The log runs on through the
  // test: 2 closes and 4 opens after this call, 4 closes at the end.
  EXPECT_EQ(driver().OPENPORT(), 0);
  EXPECT_EQ(driver().DEVICECOUNT(), 2);
  const auto closes = simCalls("FT_Close");
  ASSERT_EQ(closes.size(), 2u);
  EXPECT_EQ(simCalls("FT_Open").size(), 4u);
  driver().CLOSEPORT();
  EXPECT_EQ(driver().DEVICECOUNT(), 0);
  EXPECT_EQ(simCalls("FT_Close").size(), 4u);
}

TEST_F(Ports, CloseWithNothingOpenMakesNoCall) {
  sim().AddDevice("ZRK");
  // Drops whatever was logged before, so a LogCount of 0 means CLOSEPORT made no D2XX call
  // whatsoever.
  sim().LogClear();
  EXPECT_EQ(driver().CLOSEPORT(), 0);
  EXPECT_EQ(sim().LogCount(), 0u);
  EXPECT_EQ(driver().DEVICECOUNT(), 0);
}

TEST_F(Ports, NoDeviceAtAllGivesMinus600AndNoWindow) {
  EXPECT_EQ(driver().OPENPORT(), -600);
  EXPECT_EQ(driver().DEVICECOUNT(), 0);
  EXPECT_EQ(countCalls("FT_Open"), 0u);
  EXPECT_EQ(countCalls("FT_Write"), 0u);
  // The open has to fail before the callback window is created, or a failed run would leave one
  // behind on the host's thread.
  EXPECT_FALSE(callerThreadWindowExists());
}

}  // namespace

// With ZRK_TRACE set when the driver loads, a failing OPENPORT can be told
// apart in the trace: which D2XX call failed and with what status, or which
// exchange of the start-up was refused.
TEST(Trace, AFailingOpenportShowsWhatFailed) {
  const TestPath path = loadDriverWithTrace();
  if (path.empty()) GTEST_SKIP() << "the driver was loaded before this test set ZRK_TRACE";

  // All four cases return the same -600, so only the trace can tell them apart. Each expected text
  // belongs to its own case: just the first, for example, ends with 0 devices.
  struct Case {
    const char *what;
    std::function<void()> arrange;
    const char *expected;
  } cases[] = {
      {"no ZRK device", [] { sim().AddDevice("FT232R USB UART"); }, "OPENPORT -> -600, 0 device(s)"},
      {"FT_Open fails",
       [] {
         sim().AddDevice("ZRK");
         sim().FailCall("FT_Open", 0, 1, SIM_FT_DEVICE_NOT_OPENED);
       },
       "FT_Open failed: status 3"},
      {"GAIN? refused",
       [] {
         sim().AddDevice("ZRK");
         // The reply is the 2 bytes "?" and carriage return, which the exchange reports as -400;
         // the silent device in the next case gives -100.
         sim().SetReply(1, "GAIN?", "?\r", 2, 0, 1);
       },
       "exchange \"!001:GAIN?\\r\" -> -400"},
      {"GAIN? unanswered",
       [] {
         sim().AddDevice("ZRK");
         sim().SetReply(1, "GAIN?", nullptr, 0, SIM_SILENT, 0);
       },
       "exchange \"!001:GAIN?\\r\" -> -100"},
  };
  for (const Case &c : cases) {
    sim().Reset();
    c.arrange();
    EXPECT_EQ(driver().OPENPORT(), -600) << c.what;
    driver().CLOSEPORT();
  }

  // One trace holds all four runs, so it is read once after the loop and searched for each text.
  const std::string trace = readFileText(path);
  deleteTestFile(path);
  ASSERT_FALSE(trace.empty());
  for (const Case &c : cases) EXPECT_NE(trace.find(c.expected), std::string::npos) << c.what << "\n" << trace;
}

// A host that repeats a refused call writes a trace line each time; the
// file stops at 64 MiB with a last line that says so, and stays there.
TEST(Trace, StopsAtItsLimitWithALineThatSaysSo) {
  const TestPath path = loadDriverWithTrace();
  if (path.empty()) GTEST_SKIP() << "the driver was loaded before this test set ZRK_TRACE";
  // 64 MiB is 67108864 bytes. The size is checked once per 10000 calls, and the cap of 2000000
  // calls, about 100 MB of lines, ends the loop even if the file never gets near the limit.
  constexpr std::uint64_t limit = 64ull << 20;
  const auto fileSize = [&path] { return testFileSize(path); };
  // Each line is about 50 bytes: 64 MiB take some 1.4 million calls.
  for (int i = 0; i < 2000000 && fileSize() < limit - 4096; i += 10000)
    for (int k = 0; k < 10000; ++k) driver().READSAMPLES(nullptr, nullptr, 1, 0);
  const std::uint64_t full = fileSize();
  // Another 10000 refused calls would add some 500 KB if lines were still written, so an unchanged
  // size shows that writing has stopped.
  for (int k = 0; k < 10000; ++k) driver().READSAMPLES(nullptr, nullptr, 1, 0);
  EXPECT_EQ(fileSize(), full) << "the trace went on growing";
  EXPECT_LE(full, limit);
  EXPECT_GT(full, limit - 4096);
  const std::string trace = readFileText(path);
  deleteTestFile(path);
  const std::string last = std::string("trace stopped: the file reached 64 MiB") + TRACE_NEWLINE;
  // Checked first because the sizes are unsigned: with a shorter trace the subtraction below would
  // wrap around.
  ASSERT_GE(trace.size(), last.size());
  EXPECT_EQ(trace.substr(trace.size() - last.size()), last);
}
