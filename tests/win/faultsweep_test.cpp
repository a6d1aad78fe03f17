// Fault sweep: every D2XX call that OPENPORT (with its start-up), the
// command exports, CLOSEPORT and the stream reader make is made to fail,
// with each failure D2XX can report, at each position in turn (the 1st
// matching call, the 2nd, ...) until the operation no longer makes that
// call. Every run must end with a defined result, no crash and no closed
// handle passed to D2XX, and once the fault is gone the driver must work
// again: OPENPORT gives 0 and a command is answered.
//
// Each (operation, function, failure) is a test case of its own, so ctest
// runs them side by side in separate processes.
#include <algorithm>
#include <cstring>
#include <set>
#include <string>
#include <vector>

#include "tests/win/fixture.h"

namespace {

enum class How { Fail, ShortRead, ReadStatus };

struct Failure {
  const char *name;
  How how;
  std::uint32_t value;  // status, or the byte limit of a short read
};

// The statuses the D2XX contract names, a read that returns FT_OK with
// fewer bytes than asked, and reads that move bytes but report an error.
const Failure FAILURES[] = {
    {"IoError", How::Fail, SIM_FT_IO_ERROR},
    {"InvalidHandle", How::Fail, SIM_FT_INVALID_HANDLE},
    {"DeviceNotFound", How::Fail, SIM_FT_DEVICE_NOT_FOUND},
    {"OtherError", How::Fail, SIM_FT_OTHER_ERROR},
    {"ShortRead", How::ShortRead, 1},
    {"ReadMovesButIoError", How::ReadStatus, SIM_FT_IO_ERROR},
    {"ReadMovesButOtherError", How::ReadStatus, SIM_FT_OTHER_ERROR},
};

enum class Operation { Open, Close, ReadCommand, WriteCommand, ExecuteCommand, CommandMode, ConfigCal };

const char *operationName(Operation op) {
  switch (op) {
    case Operation::Open: return "OPENPORT";
    case Operation::Close: return "CLOSEPORT";
    case Operation::ReadCommand: return "READCOMMAND";
    case Operation::WriteCommand: return "WRITECOMMAND";
    case Operation::ExecuteCommand: return "EXECUTECOMMAND";
    case Operation::CommandMode: return "COMMANDMODE";
    case Operation::ConfigCal: return "CONFIGCAL";
  }
  return "?";
}

struct Case {
  Operation op;
  const char *fn;
  Failure failure;
};

std::string caseName(const ::testing::TestParamInfo<Case> &info) {
  std::string fn = info.param.fn;
  fn.erase(std::remove(fn.begin(), fn.end(), '_'), fn.end());
  return std::string(operationName(info.param.op)) + "_" + fn + "_" + info.param.failure.name;
}

bool readOnly(const Failure &f) { return f.how != How::Fail; }

// The functions each operation calls, crossed with every failure that fits
// the function (the read-only failures only fit FT_Read).
std::vector<Case> sweepCases() {
  struct Calls {
    Operation op;
    std::vector<const char *> fns;
  };
  const std::vector<Calls> calls = {
      {Operation::Open,
       {"FT_CreateDeviceInfoList", "FT_GetDeviceInfoDetail", "FT_Open", "FT_SetBaudRate",
        "FT_SetDataCharacteristics", "FT_SetFlowControl", "FT_SetLatencyTimer", "FT_Purge", "FT_Write",
        "FT_GetQueueStatus", "FT_Read", "FT_Close"}},
      {Operation::Close, {"FT_Close"}},
      {Operation::ReadCommand, {"FT_Write", "FT_GetQueueStatus", "FT_Read"}},
      {Operation::WriteCommand, {"FT_Write", "FT_GetQueueStatus", "FT_Read"}},
      {Operation::ExecuteCommand, {"FT_Write", "FT_GetQueueStatus", "FT_Read"}},
      {Operation::CommandMode, {"FT_Purge", "FT_Write", "FT_GetQueueStatus", "FT_Read"}},
      {Operation::ConfigCal, {"FT_Write", "FT_GetQueueStatus", "FT_Read"}},
  };
  std::vector<Case> out;
  for (const Calls &c : calls)
    for (const char *fn : c.fns)
      for (const Failure &f : FAILURES)
        if (!readOnly(f) || std::strcmp(fn, "FT_Read") == 0) out.push_back({c.op, fn, f});
  return out;
}

void arm(const char *fn, const Failure &f, int nth) {
  switch (f.how) {
    case How::Fail: sim().FailCall(fn, 0, nth, f.value); break;
    case How::ShortRead: sim().ShortRead(0, nth, f.value); break;
    case How::ReadStatus: sim().ReadStatus(0, nth, f.value); break;
  }
}

// Whether the armed fault struck one of these calls.
bool struck(const std::vector<SimCall> &log, const char *fn, const Failure &f) {
  for (const SimCall &c : log) {
    if (std::strcmp(c.fn, fn) != 0) continue;
    switch (f.how) {
      case How::Fail:
      case How::ReadStatus:
        if (c.status == f.value) return true;
        break;
      case How::ShortRead:
        if (c.count <= f.value && c.args[0] > f.value) return true;
        break;
    }
  }
  return false;
}

class FaultSweep : public DriverTest, public ::testing::WithParamInterface<Case> {
 protected:
  void SetUp() override {
    DriverTest::SetUp();
    // Two ZRK devices with another FTDI device between them, so the scan
    // passes over a device it skips and opens more than one.
    sim().AddDevice("ZRK device 1");
    sim().AddDevice("FT232R USB UART");
    sim().AddDevice("ZRK device 2");
    driver().INITIALISE(recordSample);
    driver().SETCROSSTHREADCALLBACK();
  }

  // Runs the operation once with the fault armed at position nth. Returns
  // whether the fault struck inside the operation.
  bool runAt(int nth) {
    const Case &c = GetParam();
    const std::string where = std::string(operationName(c.op)) + " with the " + std::to_string(nth) +
                              ". " + c.fn + " failing (" + c.failure.name + ")";
    // Every operation but OPENPORT works on open devices; OPENPORT itself
    // then closes them first, so its FT_Close calls are swept too.
    EXPECT_EQ(driver().OPENPORT(), 0) << where << ": set-up";
    sim().LogClear();
    arm(c.fn, c.failure, nth);
    float value = -7.0f;
    intptr_t rc = 0;
    switch (c.op) {
      case Operation::Open: {
        rc = driver().OPENPORT();
        EXPECT_TRUE(rc == 0 || rc == -400 || rc == -500 || rc == -600) << where << ": " << rc;
        break;
      }
      case Operation::Close:
        EXPECT_EQ(driver().CLOSEPORT(), 0) << where;
        break;
      case Operation::ReadCommand:
        rc = driver().READCOMMAND(L"GAIN", &value);
        EXPECT_TRUE(rc == 0 || rc == -100 || rc == -200 || rc == -400) << where << ": " << rc;
        if (rc == 0) EXPECT_EQ(value, 2.0f) << where;
        else EXPECT_EQ(value, -7.0f) << where << ": the value is left alone on failure";
        break;
      case Operation::WriteCommand:
        rc = driver().WRITECOMMAND(L"LEVEL", 3.5f);
        EXPECT_TRUE(rc == 0 || rc == -100 || rc == -200 || rc == -400) << where << ": " << rc;
        break;
      case Operation::ExecuteCommand:
        rc = driver().EXECUTECOMMAND(L"RST");
        EXPECT_TRUE(rc == 0 || rc == -100 || rc == -200 || rc == -400) << where << ": " << rc;
        break;
      case Operation::CommandMode:
        rc = driver().COMMANDMODE();
        EXPECT_TRUE(rc == 0 || rc == 1) << where << ": " << rc;
        break;
      case Operation::ConfigCal:
        rc = driver().CONFIGCAL();
        EXPECT_TRUE(rc == 0 || rc == -1) << where << ": " << rc;
        break;
    }
    const bool hit = struck(simLog(), c.fn, c.failure);
    sim().ClearFaults();
    EXPECT_EQ(sim().HandleFaults(), 0u) << where << ": a closed handle reached D2XX";

    // The fault is gone: the driver works again.
    EXPECT_EQ(driver().OPENPORT(), 0) << where << ": OPENPORT after the fault";
    float gain = 0;
    EXPECT_EQ(driver().READCOMMAND(L"GAIN", &gain), 0) << where << ": a command after the fault";
    EXPECT_EQ(gain, 2.0f) << where;
    EXPECT_EQ(sim().HandleFaults(), 0u) << where << ": a closed handle reached D2XX";
    return hit;
  }
};

TEST_P(FaultSweep, EveryPositionEndsDefinedAndTheDriverRecovers) {
  // The stream reader polls FT_GetQueueStatus alongside the operation, so
  // positions of that call also land on the reader; the sweep ends at the
  // first position that the operation's calls no longer reach.
  int positions = 0;
  for (int nth = 1; nth <= 200; ++nth) {
    const bool hit = runAt(nth);
    if (::testing::Test::HasFailure()) break;
    if (!hit) break;
    ++positions;
  }
  EXPECT_GE(positions, 1) << "the operation never made the call";
  std::printf("%s / %s / %s: %d position(s)\n", operationName(GetParam().op), GetParam().fn,
              GetParam().failure.name, positions);
}

INSTANTIATE_TEST_SUITE_P(Sweep, FaultSweep, ::testing::ValuesIn(sweepCases()), caseName);

// D2XX opens a device for one handle at a time. A close that fails leaves
// the handle open; a driver that forgets it anyway can never open that
// device again, for as long as the process runs.
using CloseFailure = DriverTest;

TEST_F(CloseFailure, ADeviceWhoseCloseFailedOnceOpensAgain) {
  sim().AddDevice("ZRK");
  for (const std::uint32_t status : {SIM_FT_IO_ERROR, SIM_FT_INVALID_HANDLE, SIM_FT_OTHER_ERROR}) {
    ASSERT_EQ(driver().OPENPORT(), 0);
    sim().FailCall("FT_Close", 1, 1, status);
    EXPECT_EQ(driver().CLOSEPORT(), 0);
    sim().ClearFaults();
    EXPECT_EQ(driver().OPENPORT(), 0) << "after a close that failed with " << status;
    float gain = 0;
    EXPECT_EQ(driver().READCOMMAND(L"GAIN", &gain), 0) << status;
    EXPECT_EQ(driver().CLOSEPORT(), 0);
  }
  // The same for the handle that OPENPORT closes when configuring it fails.
  sim().FailCall("FT_SetBaudRate", 1, 1, SIM_FT_IO_ERROR);
  sim().FailCall("FT_Close", 1, 1, SIM_FT_IO_ERROR);
  EXPECT_EQ(driver().OPENPORT(), -500);
  sim().ClearFaults();
  EXPECT_EQ(driver().OPENPORT(), 0);
}

}  // namespace
