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
#include <cmath>
#include <atomic>
#include <cstring>
#include <set>
#include <ostream>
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
    case Operation::Open:
      return "OPENPORT";
    case Operation::Close:
      return "CLOSEPORT";
    case Operation::ReadCommand:
      return "READCOMMAND";
    case Operation::WriteCommand:
      return "WRITECOMMAND";
    case Operation::ExecuteCommand:
      return "EXECUTECOMMAND";
    case Operation::CommandMode:
      return "COMMANDMODE";
    case Operation::ConfigCal:
      return "CONFIGCAL";
  }
  return "?";
}

struct Case {
  Operation op;
  const char *fn;
  Failure failure;
};

void PrintTo(const Case &c, std::ostream *os) { *os << operationName(c.op) << " " << c.fn << " " << c.failure.name; }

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
       {"FT_CreateDeviceInfoList", "FT_GetDeviceInfoDetail", "FT_Open", "FT_SetBaudRate", "FT_SetDataCharacteristics",
        "FT_SetFlowControl", "FT_SetLatencyTimer", "FT_Purge", "FT_Write", "FT_GetQueueStatus", "FT_Read", "FT_Close"}},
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
    case How::Fail:
      sim().FailCall(fn, 0, nth, f.value);
      break;
    case How::ShortRead:
      sim().ShortRead(0, nth, f.value);
      break;
    case How::ReadStatus:
      sim().ReadStatus(0, nth, f.value);
      break;
  }
}

// How many calls of fn the log holds (every call: idle polls are logged).
int callsOf(const std::vector<SimCall> &log, const char *fn) {
  return static_cast<int>(
      std::count_if(log.begin(), log.end(), [&](const SimCall &c) { return std::strcmp(c.fn, fn) == 0; }));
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
  // whether the operation made an nth call of the function.
  bool runAt(int nth) {
    const Case &c = GetParam();
    const std::string where = std::string(operationName(c.op)) + " with the " + std::to_string(nth) + ". " + c.fn +
                              " failing (" + c.failure.name + ")";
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
        rc = driver().READCOMMAND(u"GAIN", &value);
        EXPECT_TRUE(rc == 0 || rc == -100 || rc == -200 || rc == -400) << where << ": " << rc;
        if (rc == 0)
          EXPECT_EQ(value, 2.0f) << where;
        else
          EXPECT_EQ(value, -7.0f) << where << ": the value is left alone on failure";
        break;
      case Operation::WriteCommand:
        rc = driver().WRITECOMMAND(u"LEVEL", 3.5f);
        EXPECT_TRUE(rc == 0 || rc == -100 || rc == -200 || rc == -400) << where << ": " << rc;
        break;
      case Operation::ExecuteCommand:
        rc = driver().EXECUTECOMMAND(u"RST");
        EXPECT_TRUE(rc == 0 || rc == -100 || rc == -200 || rc == -400) << where << ": " << rc;
        break;
      case Operation::CommandMode:
        rc = driver().COMMANDMODE();
        EXPECT_TRUE(rc == 0 || rc == -200) << where << ": " << rc;
        break;
      case Operation::ConfigCal:
        rc = driver().CONFIGCAL();
        EXPECT_TRUE(rc == 0 || rc == -1) << where << ": " << rc;
        break;
    }
    const bool hit = callsOf(simLog(), c.fn) >= nth;
    sim().ClearFaults();
    EXPECT_EQ(sim().HandleFaults(), 0u) << where << ": a closed handle reached D2XX";

    // The fault is gone: the driver works again.
    EXPECT_EQ(driver().OPENPORT(), 0) << where << ": OPENPORT after the fault";
    float gain = 0;
    EXPECT_EQ(driver().READCOMMAND(u"GAIN", &gain), 0) << where << ": a command after the fault";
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
  std::printf("%s / %s / %s: %d position(s)\n", operationName(GetParam().op), GetParam().fn, GetParam().failure.name,
              positions);
}

INSTANTIATE_TEST_SUITE_P(Sweep, FaultSweep, ::testing::ValuesIn(sweepCases()), caseName);

// ---------------------------------------------------------------- reader

// The stream reader's two calls, failing at its 1st .. 6th call: it polls
// forever, so the sweep stops at a fixed depth. Frame k of the test carries
// channel k % 8 + 1 and the value k; a fault may cost the frames of the
// read it strikes, but whatever arrives is a frame that was sent, in
// order, and once the fault is gone every frame arrives.
struct ReaderCase {
  const char *fn;
  Failure failure;
};

void PrintTo(const ReaderCase &c, std::ostream *os) { *os << c.fn << " " << c.failure.name; }

std::vector<ReaderCase> readerCases() {
  std::vector<ReaderCase> out;
  for (const char *fn : {"FT_GetQueueStatus", "FT_Read"})
    for (const Failure &f : FAILURES)
      if (!readOnly(f) || std::strcmp(fn, "FT_Read") == 0) out.push_back({fn, f});
  // A short read that ends inside a frame: one frame and a byte of the next.
  out.push_back({"FT_Read", {"ShortReadInsideAFrame", How::ShortRead, 7}});
  return out;
}

std::atomic<std::uint32_t> nextValue{0};

// Pushes n frames of the running count, at once.
std::uint32_t pushFrames(int n) {
  std::vector<uint8_t> bytes;
  const std::uint32_t first = nextValue.load();
  for (int i = 0; i < n; ++i) {
    const std::uint32_t v = nextValue.fetch_add(1);
    const auto frame = frameBytes(static_cast<int>(v % 8) + 1, static_cast<float>(v));
    bytes.insert(bytes.end(), frame.begin(), frame.end());
  }
  sim().Push(1, bytes.data(), static_cast<uint32_t>(bytes.size()));
  return first;
}

bool arrived(std::uint32_t value) {
  for (const Received &r : received())
    if (r.value == static_cast<float>(value)) return true;
  return false;
}

class ReaderFaultSweep : public DriverTest, public ::testing::WithParamInterface<ReaderCase> {};

TEST_P(ReaderFaultSweep, EveryPositionLosesAtMostTheStruckReadAndDeliveryRecovers) {
  const ReaderCase &c = GetParam();
  ASSERT_EQ(openUnitDevice(Delivery::CrossThread), 0);
  for (int nth = 1; nth <= 6; ++nth) {
    const std::string where =
        std::string("the ") + std::to_string(nth) + ". " + c.fn + " failing (" + c.failure.name + ")";
    arm(c.fn, c.failure, nth);
    // Batches of ten frames (60 bytes, more than the reader's threshold),
    // one read each, until the fault has struck.
    for (int batch = 0; batch < 8; ++batch) {
      const std::uint32_t first = pushFrames(10);
      waitUntil([&] { return arrived(first + 9) || sim().QueueBytes(1) == 0; }, 300);
      pauseMs(10);
    }
    sim().ClearFaults();
    // The fault is gone: the next frames all arrive.
    const std::uint32_t first = pushFrames(10);
    EXPECT_TRUE(waitUntil([&] { return arrived(first + 9); }, 2000)) << where;
    pauseMs(20);
    for (std::uint32_t v = first; v < first + 10; ++v) EXPECT_TRUE(arrived(v)) << where << ": frame " << v << " lost";
    EXPECT_EQ(sim().HandleFaults(), 0u) << where;
    if (::testing::Test::HasFailure()) break;
  }
  // Everything delivered was sent, once, in order, with its channel.
  const auto got = received();
  float last = -1.0f;
  for (const Received &r : got) {
    EXPECT_GT(r.value, last) << "out of order or repeated";
    EXPECT_EQ(r.value, std::floor(r.value));
    EXPECT_EQ(r.channel, static_cast<int>(static_cast<std::uint32_t>(r.value) % 8) + 1) << r.value;
    last = r.value;
  }
  EXPECT_EQ(driver().OPENPORT(), 0);
  float gain = 0;
  EXPECT_EQ(driver().READCOMMAND(u"GAIN", &gain), 0);
}

INSTANTIATE_TEST_SUITE_P(Sweep, ReaderFaultSweep, ::testing::ValuesIn(readerCases()),
                         [](const ::testing::TestParamInfo<ReaderCase> &info) {
                           std::string fn = info.param.fn;
                           fn.erase(std::remove(fn.begin(), fn.end(), '_'), fn.end());
                           return "reader_" + fn + "_" + info.param.failure.name;
                         });

// FT_Read may return fewer bytes than asked. A read that ends inside a
// frame must cost nothing: the frame is completed by the next read, and
// the reads after it stay aligned to frames.
TEST_F(ReaderFaultSweep, AReadCutInsideAFrameCostsNoFrame) {
  ASSERT_EQ(openUnitDevice(Delivery::CrossThread), 0);
  for (const std::uint32_t cut : {1u, 5u, 7u, 11u}) {
    clearReceived();
    sim().ShortRead(1, 1, cut);
    const std::uint32_t first = pushFrames(20);
    waitUntil([&] { return sim().QueueBytes(1) < 51; }, 1000);
    pushFrames(10);
    ASSERT_TRUE(waitUntil([&] { return receivedCount() >= 30; }, 2000))
        << "a read cut after " << cut << " bytes: " << receivedCount() << " of 30 frames arrived";
    const auto got = received();
    for (std::uint32_t i = 0; i < 30; ++i) EXPECT_EQ(got[i].value, static_cast<float>(first + i)) << cut;
    sim().ClearFaults();
  }
}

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
    EXPECT_EQ(driver().READCOMMAND(u"GAIN", &gain), 0) << status;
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
