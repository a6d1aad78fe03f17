// Device changes: the reopen after an unplug and a replug, the run's
// delivery mode across it, the end of a run, and how often a silent device
// is looked at. Under Wine and natively on Linux, where the driver finds
// the changes by looking at device 1 itself (noticeDeviceChange() in the
// fixture); what tests WM_DEVICECHANGE and its kinds is Windows' alone.
// Unloading is in unload_test.cpp.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "tests/win/fixture.h"

#ifdef _WIN32
#include <dbt.h>
#endif

namespace {

using Hotplug = DriverTest;

bool opened(const char *fn) { return !simCalls(fn).empty(); }

#ifdef _WIN32
TEST_F(Hotplug, CallerModeReopensAfterUnplugAndReplug) {
  ASSERT_EQ(openUnitDevice(Delivery::CallerThread), 0);
  HWND window = callerThreadWindow();
  ASSERT_NE(window, nullptr);

  // Still alive: a device change does nothing.
  sim().LogClear();
  SendMessageW(window, WM_DEVICECHANGE, DBT_DEVNODES_CHANGED, 0);
  EXPECT_FALSE(opened("FT_CreateDeviceInfoList"));

  sim().Unplug(1);
  SendMessageW(window, WM_DEVICECHANGE, DBT_DEVICEREMOVECOMPLETE, 0);
  EXPECT_TRUE(opened("FT_CreateDeviceInfoList")) << "the reopen ran";
  EXPECT_EQ(driver().DEVICECOUNT(), 0);

  // Slot 1 is empty now: the alive check asks D2XX nothing, the reopen runs.
  sim().Replug(1);
  sim().LogClear();
  SendMessageW(window, WM_DEVICECHANGE, DBT_DEVICEARRIVAL, 0);
  const auto log = simLog();
  ASSERT_FALSE(log.empty());
  EXPECT_STREQ(log[0].fn, "FT_CreateDeviceInfoList");
  EXPECT_EQ(driver().DEVICECOUNT(), 1);
  EXPECT_EQ(callerThreadWindow(), window) << "the window is reused";

  auto frame = frameBytes(2, 9.0f);
  for (int i = 0; i < 10; ++i) sim().Push(1, frame.data(), 6);
  ASSERT_TRUE(pumpUntil([] { return receivedCount() >= 10; }, 3000));
  EXPECT_EQ(received().back().value, 9.0f);
}

TEST_F(Hotplug, CrossModeActsOnlyOnChangesOtherThanArrivalAndRemoval) {
  ASSERT_EQ(openUnitDevice(Delivery::CrossThread), 0);
  HWND events = findOwnWindow(L"Events");
  ASSERT_NE(events, nullptr);
  sim().Unplug(1);
  sim().LogClear();
  SendMessageW(events, WM_DEVICECHANGE, DBT_DEVICEARRIVAL, 0);
  SendMessageW(events, WM_DEVICECHANGE, DBT_DEVICEREMOVECOMPLETE, 0);
  EXPECT_FALSE(opened("FT_CreateDeviceInfoList"));
  SendMessageW(events, WM_DEVICECHANGE, DBT_DEVNODES_CHANGED, 0);
  EXPECT_TRUE(opened("FT_CreateDeviceInfoList"));
  EXPECT_EQ(driver().DEVICECOUNT(), 0);
  sim().Replug(1);
  noticeDeviceChange();
  EXPECT_EQ(driver().DEVICECOUNT(), 1);
  auto frame = frameBytes(3, 4.0f);
  for (int i = 0; i < 10; ++i) sim().Push(1, frame.data(), 6);
  EXPECT_TRUE(waitUntil([] { return receivedCount() >= 10; }, 3000));
}
#endif

// The values READSAMPLES gives until n have come or the time is up.
std::vector<float> readQueuedValues(size_t n, unsigned ms) {
  std::vector<float> values;
  int32_t channels[32];
  float block[32];
  waitUntil(
      [&] {
        const intptr_t got = driver().READSAMPLES(channels, block, 32, 50);
        values.insert(values.end(), block, block + (got > 0 ? got : 0));
        return values.size() >= n;
      },
      ms);
  return values;
}

// As in the cross-thread mode, the driver's own thread takes the device
// changes; what was queued before the unplug is still there after it.
TEST_F(Hotplug, QueueModeReopensOnTheEventThreadAndKeepsWhatWasQueued) {
  ASSERT_EQ(openUnitDevice(Delivery::Queue, nullptr), 0);
#ifdef _WIN32
  EXPECT_NE(findOwnWindow(L"Events"), nullptr);
#endif
  EXPECT_FALSE(callerThreadWindowExists()) << "no window on the host's thread";
  auto pushFrames = [](float value) {
    auto frame = frameBytes(2, value);
    for (int i = 0; i < 9; ++i) sim().Push(1, frame.data(), 6);
  };
  pushFrames(1.0f);
  ASSERT_TRUE(waitUntil([] { return sim().QueueBytes(1) == 0; }, 3000));
  pauseMs(50);

  sim().Unplug(1);
  noticeDeviceChange();
  EXPECT_EQ(driver().DEVICECOUNT(), 0);
  sim().Replug(1);
  noticeDeviceChange();
  EXPECT_EQ(driver().DEVICECOUNT(), 1);
  pushFrames(2.0f);

  const std::vector<float> values = readQueuedValues(18, 5000);
  std::vector<float> expected(9, 1.0f);
  expected.resize(18, 2.0f);
  EXPECT_EQ(values, expected);
}

// A run keeps the delivery mode its OPENPORT chose: a mode selected during
// the run changes nothing at a reopen after a device change (a replug must
// not move the callbacks to another thread or into the queue), and applies
// from the host's next OPENPORT.
enum class Selected { CrossThread, Queue };

// Ten samples of value v arrive the way `mode` delivers them. The reader
// leaves 50 bytes or fewer in the queue, and the bridge may hand the
// frames over in two packets, so nineteen are sent: at least eleven are
// read. What the queue holds beyond the ten is drained, so that the next
// check starts empty.
void expectDelivered(Delivery mode, float v) {
  clearReceived();
  const auto frame = frameBytes(2, v);
  std::vector<uint8_t> frames;
  for (int i = 0; i < 19; ++i) frames.insert(frames.end(), frame.begin(), frame.end());
  sim().Push(1, frames.data(), static_cast<uint32_t>(frames.size()));
  if (mode == Delivery::Queue) {
    std::vector<float> values = readQueuedValues(10, 3000);
    const std::vector<float> rest = readQueuedValues(SIZE_MAX, 200);
    values.insert(values.end(), rest.begin(), rest.end());
    ASSERT_GE(values.size(), 10u);
    EXPECT_EQ(values, std::vector<float>(values.size(), v));
    EXPECT_EQ(receivedCount(), 0u) << "callbacks in the queue mode";
    return;
  }
  const bool own = deliversOnOpeningThread(mode);
  auto all = [] { return receivedCount() >= 10; };
  ASSERT_TRUE(own ? pumpUntil(all, 3000) : waitUntil(all, 3000)) << receivedCount();
  for (const Received &r : received()) {
    EXPECT_EQ(r.value, v);
    EXPECT_EQ(r.thread == currentThread(), own) << "delivered on the wrong thread";
  }
  if (driver().READSAMPLES) {
    int32_t channel = 0;
    float value = 0;
    const intptr_t queued = driver().READSAMPLES(&channel, &value, 1, 0);
    EXPECT_LE(queued, 0) << "samples went to the queue";
  }
}

struct ModeCase {
  Delivery opened;
  Selected during;
  Delivery next;
};

// One case per test process (ctest runs each on its own): a selection
// stays for the process's life.
class RunMode : public DriverTest, public ::testing::WithParamInterface<ModeCase> {};

TEST_P(RunMode, AReopenAfterADeviceChangeKeepsItAndTheNextOpenportTakesTheSelectedOne) {
  const ModeCase &c = GetParam();
  ASSERT_EQ(openUnitDevice(c.opened), 0);
  if (c.during == Selected::CrossThread)
    driver().SETCROSSTHREADCALLBACK();
  else
    ASSERT_EQ(driver().SETQUEUEMODE(0), 0);
  sim().Unplug(1);
  noticeDeviceChange();
  EXPECT_EQ(driver().DEVICECOUNT(), 0);
  sim().Replug(1);
  noticeDeviceChange();
  ASSERT_EQ(driver().DEVICECOUNT(), 1);
  expectDelivered(c.opened, 5.0f);
  driver().CLOSEPORT();
  ASSERT_EQ(driver().OPENPORT(), 0);
  expectDelivered(c.next, 6.0f);
}

std::string modeCaseName(const ::testing::TestParamInfo<ModeCase> &info) {
  static const char *const names[] = {"DefaultThenCrossThread", "DefaultThenQueue", "CrossThreadThenQueue"};
  return names[info.index];
}

INSTANTIATE_TEST_SUITE_P(SelectedDuringARun, RunMode,
                         ::testing::Values(ModeCase{Delivery::CallerThread, Selected::CrossThread, Delivery::CrossThread},
                                           ModeCase{Delivery::CallerThread, Selected::Queue, Delivery::Queue},
                                           ModeCase{Delivery::CrossThread, Selected::Queue, Delivery::Queue}),
                         modeCaseName);

// CLOSEPORT ends the run: every thread it started has returned by the
// time CLOSEPORT does (the trace pairs each "<thread> starts" with its
// "<thread> ends"), and a device change afterwards reaches nothing of it.
// One mode per test process, as a selection stays for the process's life.
class ClosedRun : public ::testing::TestWithParam<Delivery> {};

size_t countOf(const std::string &text, const std::string &word) {
  size_t n = 0;
  for (size_t at = text.find(word); at != std::string::npos; at = text.find(word, at + 1)) ++n;
  return n;
}

TEST_P(ClosedRun, ItsThreadsHaveEndedAndADeviceChangeOpensNothing) {
  const TestPath tracePath = loadDriverWithTrace();
  ASSERT_FALSE(tracePath.empty());
  sim().Reset();
  ASSERT_EQ(openUnitDevice(GetParam()), 0);
  expectDelivered(GetParam(), 3.0f);
  driver().CLOSEPORT();
  const std::string trace = readFileText(tracePath);
  const std::string starts = std::string(" starts") + TRACE_NEWLINE, ends = std::string(" ends") + TRACE_NEWLINE;
  EXPECT_GE(countOf(trace, starts), 1u) << trace;
  EXPECT_EQ(countOf(trace, starts), countOf(trace, ends)) << trace;

  sim().LogClear();
  sim().Unplug(1);
  noticeDeviceChange();
  sim().Replug(1);
  noticeDeviceChange();
  pumpMessages(100);
  EXPECT_FALSE(opened("FT_CreateDeviceInfoList")) << "a device change reopened a closed driver";
  EXPECT_EQ(driver().DEVICECOUNT(), 0);

  // The next OPENPORT starts a run of its own.
  ASSERT_EQ(driver().OPENPORT(), 0);
  expectDelivered(GetParam(), 4.0f);
  driver().CLOSEPORT();
}

// A device that sends nothing is looked at every 25 ms instead of every
// 3 ms once it has been silent for a quarter of a second, in every mode;
// the first frames it sends then still arrive, and the looks go back to
// the short period while it streams. The counts leave a wide margin: 0.6 s
// of silence is some 24 looks at the long period and 200 at the short one,
// 0.2 s of a stream some 66 looks.
class SilentDevice : public ::testing::TestWithParam<Delivery> {};

TEST_P(SilentDevice, IsLookedAtLessOftenAndItsFirstFramesStillArrive) {
  ASSERT_EQ(openUnitDevice(GetParam()), 0);
  const bool own = deliversOnOpeningThread(GetParam());
  auto idle = [own](unsigned ms) { own ? pumpMessages(ms) : pauseMs(ms); };
  idle(400);
  sim().LogIdlePolls(1);
  sim().LogClear();
  idle(600);
  const size_t silentLooks = simCalls("FT_GetQueueStatus").size();
  EXPECT_GE(silentLooks, 5u);
  EXPECT_LE(silentLooks, 80u) << "a silent device is still looked at every few milliseconds";
  sim().LogIdlePolls(0);
  expectDelivered(GetParam(), 7.0f);
  sim().StreamStart(1, 1000.0, 0xFF, SIM_WAVE_SEQUENCE, 0);
  idle(100);
  sim().LogClear();
  idle(200);
  EXPECT_GE(simCalls("FT_GetQueueStatus").size(), 25u) << "the looks did not go back to the short period";
  sim().StreamStop(1);
  driver().CLOSEPORT();
}

std::string deliveryName(const ::testing::TestParamInfo<Delivery> &info) {
  static const char *const names[] = {"Default", "CrossThread", "Queue"};
  return names[info.index];
}

INSTANTIATE_TEST_SUITE_P(EachMode, ClosedRun,
                         ::testing::Values(Delivery::CallerThread, Delivery::CrossThread, Delivery::Queue),
                         deliveryName);
INSTANTIATE_TEST_SUITE_P(EachMode, SilentDevice,
                         ::testing::Values(Delivery::CallerThread, Delivery::CrossThread, Delivery::Queue),
                         deliveryName);

// The index of the first call from entry `from` on that `is` picks out,
// if it shows in the call log before `ms` have passed since `since`.
int64_t findLogged(uint32_t from, std::chrono::steady_clock::time_point since, unsigned ms,
                   const std::function<bool(const SimCall &)> &is, SimCall *found = nullptr) {
  for (;;) {
    for (const uint32_t count = sim().LogCount(); from < count; ++from) {
      SimCall call{};
      if (sim().LogGet(from, &call) != 0 || !is(call)) continue;
      if (found) *found = call;
      return from;
    }
    if (std::chrono::steady_clock::now() - since > std::chrono::milliseconds(ms)) return -1;
    pauseMs(1);
  }
}

bool isQueueStatus(const SimCall &call) { return !std::strcmp(call.fn, "FT_GetQueueStatus"); }

// A device change while a host thread sends commands back to back to a
// device 1 that answers them: the run's thread that handles the change
// gets the API lock after one exchange at most, not once the host pauses.
// The first thing it does under the lock is to ask device 1's queue
// status. On Windows the change is a message to the "Events" window; on
// Linux it is a look of the reader that failed (queue-status queries fail
// for a moment), which the same thread then handles.
TEST_F(Hotplug, ADeviceChangeIsHandledWithin50msWhileAHostThreadSendsCommands) {
  ASSERT_EQ(openUnitDevice(Delivery::Queue, nullptr), 0);
  std::atomic<unsigned long> senderThread{0};
  std::atomic<bool> stop{false};
  std::thread sender([&] {
    senderThread.store(currentThread());
    while (!stop.load()) {
      float value = 0;
      driver().READCOMMAND(u"GAIN", &value);
    }
  });
  ASSERT_TRUE(waitUntil([&] { return senderThread.load() != 0; }, 3000));
#ifdef _WIN32
  HWND events = findOwnWindow(L"Events");
  ASSERT_NE(events, nullptr);
  const unsigned long handlerThread = GetWindowThreadProcessId(events, nullptr);
#endif
  for (int cycle = 0; cycle < 3; ++cycle) {
    SCOPED_TRACE(cycle);
    pauseMs(200);
    uint32_t from = sim().LogCount();
#ifdef _WIN32
    const auto change = std::chrono::steady_clock::now();
    PostMessageW(events, WM_DEVICECHANGE, DBT_DEVNODES_CHANGED, 0);
#else
    sim().FailCall("FT_GetQueueStatus", 1, 0, SIM_FT_IO_ERROR);
    SimCall failed{};
    const auto readerFailed = [&](const SimCall &call) {
      return isQueueStatus(call) && call.status != SIM_FT_OK && call.thread != senderThread.load();
    };
    const int64_t at = findLogged(from, std::chrono::steady_clock::now(), 3000, readerFailed, &failed);
    sim().ClearFaults();
    ASSERT_GE(at, 0) << "the reader never looked";
    const auto change = std::chrono::steady_clock::now();
    const unsigned long handlerThread = failed.thread;
    from = static_cast<uint32_t>(at + 1);
#endif
    const auto handlerAsks = [&](const SimCall &call) { return isQueueStatus(call) && call.thread == handlerThread; };
    EXPECT_GE(findLogged(from, change, 50, handlerAsks), 0) << "the device change waited for the host";
    // A reopen may follow (on Linux the queries may still have failed).
    pauseMs(800);
  }
  stop.store(true);
  sender.join();
}

// A reopen whose start-up fails (device 1 is there and answers the
// queue-status query, but its calibration cannot be read) is tried again
// while the run lasts: once the device answers, samples flow without the
// host doing anything. The trace says so. Two ways to get there: GAIN?
// unanswered during the reopen after a replug, and queue-status queries
// that fail while a device change is handled (the alive check finds device
// 1 gone, the reopen's exchange fails). One case per test process, as a
// selection stays for the process's life and the trace is opened at load.
enum class StartupFault { GainUnanswered, QueueStatusFails };

struct RetryCase {
  Delivery mode;
  StartupFault fault;
};

class FailedReopen : public ::testing::TestWithParam<RetryCase> {};

bool samplesArrive(Delivery mode, size_t n, unsigned ms) {
  if (mode == Delivery::Queue) return readQueuedValues(n, ms).size() >= n;
  clearReceived();
  const auto enough = [n] { return receivedCount() >= n; };
  return deliversOnOpeningThread(mode) ? pumpUntil(enough, ms) : waitUntil(enough, ms);
}

TEST_P(FailedReopen, IsTriedAgainUntilSamplesFlow) {
  const RetryCase &c = GetParam();
  const TestPath tracePath = loadDriverWithTrace();
  ASSERT_FALSE(tracePath.empty());
  sim().Reset();
  ASSERT_EQ(openUnitDevice(c.mode, c.mode == Delivery::Queue ? nullptr : recordSample), 0);
  sim().StreamStart(1, 1000.0, 0xFF, SIM_WAVE_SEQUENCE, 0);
  ASSERT_TRUE(samplesArrive(c.mode, 20, 3000));

  if (c.fault == StartupFault::GainUnanswered) {
    sim().Unplug(1);
    noticeDeviceChange();
    ASSERT_TRUE(waitUntil([] { return driver().DEVICECOUNT() == 0; }, 3000));
    sim().SetReply(1, "GAIN?", "", 0, SIM_SILENT, 0);
    sim().Replug(1);
  } else {
    sim().FailCall("FT_GetQueueStatus", 1, 0, SIM_FT_IO_ERROR);
  }
  noticeDeviceChange();
  const auto failed = [&] { return readFileText(tracePath).find("reopen -> -600") != std::string::npos; };
  ASSERT_TRUE(pumpUntil(failed, 5000)) << readFileText(tracePath);
  // The device answers again; nothing announces it.
  sim().ClearFaults();
  calibrateUnit();
  EXPECT_EQ(driver().DEVICECOUNT(), 1);
  EXPECT_TRUE(samplesArrive(c.mode, 20, 5000)) << readFileText(tracePath);
  EXPECT_NE(readFileText(tracePath).find("trying again"), std::string::npos) << readFileText(tracePath);
  sim().StreamStop(1);
  driver().CLOSEPORT();
}

std::string retryCaseName(const ::testing::TestParamInfo<RetryCase> &info) {
  static const char *const modes[] = {"Default", "CrossThread", "Queue"};
  const char *fault = info.param.fault == StartupFault::GainUnanswered ? "GainUnansweredAfterReplug"
                                                                          : "QueueStatusFailsInDeviceChange";
  return std::string(modes[static_cast<int>(info.param.mode)]) + fault;
}

INSTANTIATE_TEST_SUITE_P(EachMode, FailedReopen,
                         ::testing::Values(RetryCase{Delivery::CallerThread, StartupFault::GainUnanswered},
                                           RetryCase{Delivery::CrossThread, StartupFault::GainUnanswered},
                                           RetryCase{Delivery::Queue, StartupFault::GainUnanswered},
                                           RetryCase{Delivery::CallerThread, StartupFault::QueueStatusFails}),
                         retryCaseName);

// On Linux no message tells the driver of each change: its reads of the
// stream fail while the device is away, and its looks at device 1 find it
// back once the cycles are over.
TEST_F(Hotplug, FiftyUnplugCyclesWhileStreamingEndWithSamplesFlowing) {
  ASSERT_EQ(openUnitDevice(Delivery::CallerThread), 0);
#ifdef _WIN32
  HWND window = callerThreadWindow();
  const auto change = [window] { SendMessageW(window, WM_DEVICECHANGE, DBT_DEVNODES_CHANGED, 0); };
#else
  const auto change = [] {};
#endif
  sim().StreamStart(1, 1000.0, 0xFF, SIM_WAVE_SEQUENCE, 0);
  for (int cycle = 0; cycle < 50; ++cycle) {
    sim().Unplug(1);
    change();
    pumpMessages(2);
    sim().Replug(1);
    change();
    pumpMessages(2);
  }
#ifndef _WIN32
  noticeDeviceChange();
#endif
  EXPECT_EQ(driver().DEVICECOUNT(), 1);
  clearReceived();
  EXPECT_TRUE(pumpUntil([] { return receivedCount() >= 200; }, 5000)) << receivedCount();
  sim().StreamStop(1);
}

}  // namespace
