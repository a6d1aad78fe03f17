// libzarnik.so against the simulator's libftd2xx.so, natively: delivery in
// each mode, commands beside the stream, the hot-plug reopen, CLOSEPORT
// from inside a callback, and the unload. Built twice, under ASan + UBSan
// and under ThreadSanitizer, each build with a driver and a simulator of
// its own beside the test (the driver loads the simulator from its folder).
// Each case runs in a process of its own (the driver's state is
// process-wide); the fixture is the Windows suites' (tests/win/fixture.h)
// with its Linux side.
#include <dirent.h>
#include <dlfcn.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "tests/win/fixture.h"

namespace {

// The driver's threads, by the names it gives them ("zrk ...").
int driverThreads() {
  int n = 0;
  DIR *tasks = opendir("/proc/self/task");
  while (dirent *entry = tasks ? readdir(tasks) : nullptr) {
    if (entry->d_name[0] == '.') continue;
    std::ifstream comm(std::string("/proc/self/task/") + entry->d_name + "/comm");
    std::string name;
    std::getline(comm, name);
    if (name.rfind("zrk ", 0) == 0) ++n;
  }
  if (tasks) closedir(tasks);
  return n;
}

void calibrate(int device, const char *gain) {
  sim().SetReply(device, "GAIN?", gain, static_cast<uint32_t>(std::strlen(gain)), 0, 1);
  sim().SetReply(device, "OFFS?", "0.0\r", 4, 0, 1);
}

// The driver reads once more than 50 bytes wait, so the last frames of a
// stream that stops (up to eight) stay in the queue: each stream sends
// nine frames beyond those the test counts.
constexpr uint64_t TAIL_FRAMES = 9;

enum class Delivery { Default, CrossThread, Queue };
const char *deliveryName(Delivery d) {
  return d == Delivery::Default ? "Default" : d == Delivery::CrossThread ? "CrossThread" : "Queue";
}

// The queue mode's host: a thread that drains READSAMPLES into the record.
struct QueueReader {
  std::atomic<bool> stop{false};
  std::thread thread;
  void start() {
    thread = std::thread([this] {
      int32_t channels[512];
      float values[512];
      while (!stop.load()) {
        const intptr_t n = driver().READSAMPLES(channels, values, 512, 20);
        for (intptr_t i = 0; i < n; ++i) recordSample(channels[i], values[i]);
      }
    });
  }
  ~QueueReader() {
    stop.store(true);
    if (thread.joinable()) thread.join();
  }
};

intptr_t openIn(Delivery mode, QueueReader &reader) {
  if (mode == Delivery::Queue) {
    EXPECT_EQ(driver().SETQUEUEMODE(0), 0);
    reader.start();
  } else {
    driver().INITIALISE(recordSample);
    if (mode == Delivery::CrossThread) driver().SETCROSSTHREADCALLBACK();
  }
  return driver().OPENPORT();
}

// The k-th frame of the sequence carries k: every sample once, in order.
void expectSequence(const std::vector<Received> &samples, size_t n, float scale) {
  ASSERT_GE(samples.size(), n);
  for (size_t k = 0; k < n; ++k) {
    ASSERT_EQ(samples[k].channel, 1) << "sample " << k;
    ASSERT_EQ(samples[k].value, static_cast<float>(k) * scale) << "sample " << k;
  }
}

// "RST" frames written so far: the last step of a start-up or a reopen,
// after which the stream of device 1 is read again.
size_t resetsSent() {
  size_t n = 0;
  for (const SimCall &call : simCalls("FT_Write"))
    if (std::string(reinterpret_cast<const char *>(call.data), call.dataLen).rfind("!001:RST\r", 0) == 0) ++n;
  return n;
}

class Delivered : public DriverTest, public ::testing::WithParamInterface<Delivery> {};

// The callback modes call the callback on the driver's thread (there is no
// message loop on Linux, so the default mode behaves as the cross-thread
// mode); the queue hands the same samples to READSAMPLES.
TEST_P(Delivered, EverySampleInStreamOrder) {
  sim().AddDevice("ZRK-8");
  calibrate(1, "1.0\r");
  QueueReader reader;
  ASSERT_EQ(openIn(GetParam(), reader), 0);
  sim().StreamStart(1, 2000, 1, SIM_WAVE_SEQUENCE, 1000 + TAIL_FRAMES);
  ASSERT_TRUE(waitUntil([] { return receivedCount() >= 1000; }, 10000)) << receivedCount() << " samples";
  const std::vector<Received> samples = received();
  expectSequence(samples, 1000, 1.0f);
  if (GetParam() != Delivery::Queue) {
    for (const Received &s : samples) ASSERT_NE(s.thread, currentThread()) << "a callback on the host's thread";
  }
}

// The reader against the command exchange (and, in the queue mode, against
// the host's READSAMPLES thread): replies are told from frames, and the
// stream loses no sample to the commands.
TEST_P(Delivered, CommandsBesideTheStreamLoseNoSample) {
  sim().AddDevice("ZRK-8");
  calibrate(1, "1.0\r");
  QueueReader reader;
  ASSERT_EQ(openIn(GetParam(), reader), 0);
  sim().StreamStart(1, 3000, 1, SIM_WAVE_SEQUENCE, 3000 + TAIL_FRAMES);
  for (int i = 0; i < 10; ++i) {
    float value = -1.0f;
    ASSERT_EQ(driver().READCOMMAND(u"GAIN", &value), 0) << "exchange " << i;
    EXPECT_EQ(value, 1.0f);
    ASSERT_EQ(driver().WRITECOMMAND(u"TEMP", 21.5f), 0);
  }
  ASSERT_TRUE(waitUntil([] { return receivedCount() >= 3000; }, 15000)) << receivedCount() << " samples";
  expectSequence(received(), 3000, 1.0f);
}

// Without device notifications the run's thread finds device 1 gone (a
// failed read, or its look every 500 ms) and reopens: device 2 takes over
// as device 1 and its calibration is read.
TEST_P(Delivered, UnplugOfDevice1HandsOverToDevice2) {
  sim().AddDevice("ZRK-8 first");
  sim().AddDevice("ZRK-8 second");
  calibrate(1, "1.0\r");
  calibrate(2, "3.0\r");
  QueueReader reader;
  ASSERT_EQ(openIn(GetParam(), reader), 0);
  ASSERT_EQ(driver().DEVICECOUNT(), 2);
  const size_t resets = resetsSent();
  sim().Unplug(1);
  ASSERT_TRUE(waitUntil([&] { return driver().DEVICECOUNT() == 1 && resetsSent() > resets; }, 5000)) << "no reopen";
  clearReceived();
  sim().StreamStart(2, 1000, 1, SIM_WAVE_SEQUENCE, 200 + TAIL_FRAMES);
  ASSERT_TRUE(waitUntil([] { return receivedCount() >= 200; }, 10000)) << receivedCount() << " samples";
  expectSequence(received(), 200, 3.0f);
}

// With the only device gone the run's thread tries every 500 ms to reopen;
// a replug resumes the stream in the run's mode, cycle after cycle.
TEST_P(Delivered, ReplugOfTheOnlyDeviceResumesTheStream) {
  sim().AddDevice("ZRK-8");
  calibrate(1, "1.0\r");
  QueueReader reader;
  ASSERT_EQ(openIn(GetParam(), reader), 0);
  for (int cycle = 0; cycle < 3; ++cycle) {
    sim().Unplug(1);
    ASSERT_TRUE(waitUntil([] { return driver().DEVICECOUNT() == 0; }, 5000)) << "cycle " << cycle;
    const size_t resets = resetsSent();
    sim().Replug(1);
    ASSERT_TRUE(waitUntil([&] { return driver().DEVICECOUNT() == 1 && resetsSent() > resets; }, 5000))
        << "cycle " << cycle;
    clearReceived();
    sim().StreamStart(1, 1000, 1, SIM_WAVE_SEQUENCE, 100 + TAIL_FRAMES);
    ASSERT_TRUE(waitUntil([] { return receivedCount() >= 100; }, 5000)) << "cycle " << cycle;
    expectSequence(received(), 100, 1.0f);
  }
}

INSTANTIATE_TEST_SUITE_P(Modes, Delivered, ::testing::Values(Delivery::Default, Delivery::CrossThread, Delivery::Queue),
                         [](const auto &info) { return std::string(deliveryName(info.param)); });

std::atomic<int> callsAfterClose{0};
std::atomic<bool> closedFromCallback{false};
void closeOnFirstSample(int32_t, float) {
  if (closedFromCallback.exchange(true)) {
    callsAfterClose.fetch_add(1);
    return;
  }
  driver().CLOSEPORT();
}

// A callback that ends the run on the driver's own thread returns (the
// thread is not waited for by itself), and no callback follows it.
TEST_F(DriverTest, ClosePortFromTheCallbackEndsTheRun) {
  sim().AddDevice("ZRK-8");
  calibrate(1, "1.0\r");
  driver().INITIALISE(closeOnFirstSample);
  ASSERT_EQ(driver().OPENPORT(), 0);
  sim().StreamStart(1, 2000, 1, SIM_WAVE_SEQUENCE, 0);
  ASSERT_TRUE(waitUntil([] { return closedFromCallback.load(); }, 5000));
  ASSERT_TRUE(waitUntil([] { return driverThreads() == 0; }, 3000)) << "the driver's thread did not end";
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(callsAfterClose.load(), 0);
  EXPECT_EQ(driver().CLOSEPORT(), 0);
}

// The run's threads start with OPENPORT and are joined by CLOSEPORT, so a
// dlclose after it leaves none; the unload ends a run left open too.
TEST_F(DriverTest, ThreadsLiveFromOpenToCloseAndUnloadLeavesNone) {
  sim().AddDevice("ZRK-8");
  calibrate(1, "1.0\r");
  driver().INITIALISE(recordSample);
  EXPECT_EQ(driverThreads(), 0);
  ASSERT_EQ(driver().OPENPORT(), 0);
  EXPECT_EQ(driverThreads(), 1);
  EXPECT_EQ(driver().CLOSEPORT(), 0);
  EXPECT_EQ(driverThreads(), 0);
  ASSERT_EQ(driver().SETQUEUEMODE(0), 0);
  ASSERT_EQ(driver().OPENPORT(), 0);
  EXPECT_EQ(driverThreads(), 1);
  // Left open: the unload ends the run.
  void *module = driver().module;
  ASSERT_EQ(dlclose(module), 0);
  EXPECT_EQ(driverThreads(), 0);
  void *again = dlopen((exeFolder() + "libzarnik.so").c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_TRUE(driver().bind(again));
  EXPECT_EQ(driverThreads(), 0);
}

// A callback that is still running when the host unloads the driver
// without CLOSEPORT, and runs on past the unload's eight seconds. The
// process goes on: the callback returns into the driver, which is then
// unmapped, and no callback follows it.
std::atomic<int> slowCalls{0};
std::atomic<bool> slowCallReturned{false};
void sleepOnFirstSample(int32_t, float) {
  if (slowCalls.fetch_add(1) > 0) return;
  std::this_thread::sleep_for(std::chrono::seconds(10));
  slowCallReturned.store(true);
}

class UnloadDuringACallback : public DriverTest, public ::testing::WithParamInterface<Delivery> {};

TEST_P(UnloadDuringACallback, ThatRunsPastTheBudgetLeavesTheProcessAlive) {
  sim().AddDevice("ZRK-8");
  calibrate(1, "1.0\r");
  driver().INITIALISE(sleepOnFirstSample);
  if (GetParam() == Delivery::CrossThread) driver().SETCROSSTHREADCALLBACK();
  ASSERT_EQ(driver().OPENPORT(), 0);
  sim().StreamStart(1, 2000, 1, SIM_WAVE_SEQUENCE, 0);
  ASSERT_TRUE(waitUntil([] { return slowCalls.load() > 0; }, 5000)) << "no callback";
  ASSERT_EQ(dlclose(driver().module), 0);
  ASSERT_TRUE(waitUntil([] { return slowCallReturned.load(); }, 15000)) << "the callback did not return";
  ASSERT_TRUE(waitUntil([] { return driverThreads() == 0; }, 3000)) << "the driver's thread did not end";
  pauseMs(100);
  EXPECT_EQ(slowCalls.load(), 1) << "a callback after the unload";
  void *again = dlopen((exeFolder() + "libzarnik.so").c_str(), RTLD_NOW | RTLD_LOCAL);
  ASSERT_TRUE(driver().bind(again));
}

INSTANTIATE_TEST_SUITE_P(CallbackModes, UnloadDuringACallback, ::testing::Values(Delivery::Default, Delivery::CrossThread),
                         [](const auto &info) { return std::string(deliveryName(info.param)); });

}  // namespace
