// The simulator's libftd2xx.so loaded as a Linux host loads D2XX, with a
// scenario: the file is read when the library loads, the first D2XX call
// starts its clock and streams, and "at" statements run on a thread of
// the library's own. Each case loads its own copy of the library (a copy
// under a new path, so the dynamic loader maps it afresh and its
// constructor reads the scenario then).
#include <dlfcn.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>

namespace {

// D2XX for Linux: FT_STATUS is a ULONG, the C unsigned long; DWORD 32 bits.
using FtStatus = unsigned long;
using FtDword = uint32_t;
using CreateListFn = FtStatus (*)(FtDword *count);
using OpenFn = FtStatus (*)(int index, void **handle);
using QueueStatusFn = FtStatus (*)(void *handle, FtDword *rx);
using CloseFn = FtStatus (*)(void *handle);
using ReadFn = FtStatus (*)(void *handle, void *buffer, FtDword n, FtDword *got);
using SendTimeFn = int (*)(int device, uint64_t frame, double *seconds);

const std::string SIMULATOR = SIMULATOR_PATH;

std::string tempPath(const std::string &name) {
  static int serial = 0;
  return "/tmp/zrk_sim_scenario_test_" + std::to_string(getpid()) + "_" + std::to_string(++serial) + "_" + name;
}

void copyFile(const std::string &from, const std::string &to) {
  std::ifstream in(from, std::ios::binary);
  std::ofstream(to, std::ios::binary) << in.rdbuf();
}

// A fresh copy of the simulator that read `scenario` as it loaded.
struct Loaded {
  std::string scenarioPath = tempPath("scenario.zrk"), libraryPath = tempPath("libftd2xx.so");
  void *library = nullptr;
  CreateListFn createList = nullptr;
  OpenFn open = nullptr;
  QueueStatusFn queueStatus = nullptr;
  CloseFn close = nullptr;

  explicit Loaded(const std::string &scenario) {
    std::ofstream(scenarioPath) << scenario;
    copyFile(SIMULATOR, libraryPath);
    setenv("ZRKSIM_SCENARIO", scenarioPath.c_str(), 1);
    library = dlopen(libraryPath.c_str(), RTLD_NOW | RTLD_LOCAL);
    setenv("ZRKSIM_SCENARIO", "", 1);
    if (!library) return;
    createList = reinterpret_cast<CreateListFn>(dlsym(library, "FT_CreateDeviceInfoList"));
    open = reinterpret_cast<OpenFn>(dlsym(library, "FT_Open"));
    queueStatus = reinterpret_cast<QueueStatusFn>(dlsym(library, "FT_GetQueueStatus"));
    close = reinterpret_cast<CloseFn>(dlsym(library, "FT_Close"));
  }
  // The library stays mapped (it is linked -z nodelete, its threads may
  // still run); only the files go.
  ~Loaded() {
    if (library) dlclose(library);
    std::remove(scenarioPath.c_str());
    std::remove(libraryPath.c_str());
  }

  FtDword listed() {
    FtDword n = 99;
    EXPECT_EQ(createList(&n), 0ul);
    return n;
  }
};

// Polls until `done` holds, for at most a deadline generous enough for a
// loaded machine: the order of what happens is tested, not its timing.
template <class Done>
bool eventually(Done done) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!done()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return true;
}

TEST(SimScenarioLinux, DevicesComeAndGoAtTheirTimes) {
  Loaded sim("device \"ZRK-8 a\"\ndevice \"ZRK-8 b\"\nat 0.3 unplug 2\nat 0.6 replug 2\n");
  ASSERT_NE(sim.library, nullptr) << dlerror();
  ASSERT_TRUE(sim.createList && sim.open && sim.queueStatus && sim.close);
  EXPECT_EQ(sim.listed(), 2u) << "attached at load; this first call starts the clock";
  EXPECT_TRUE(eventually([&] { return sim.listed() == 1; })) << "unplugged at 0.3 s";
  EXPECT_TRUE(eventually([&] { return sim.listed() == 2; })) << "replugged at 0.6 s";
}

TEST(SimScenarioLinux, AStreamStartsWithTheFirstCall) {
  Loaded sim("device \"ZRK-8 a\"\ndelivery 1 immediate\nstream 1 rate=1000 channels=1-8 wave=sequence\n");
  ASSERT_NE(sim.library, nullptr) << dlerror();
  void *h = nullptr;
  ASSERT_EQ(sim.open(0, &h), 0ul);
  FtDword queued = 0;
  EXPECT_TRUE(eventually([&] { return sim.queueStatus(h, &queued) == 0 && queued >= 6 * 100; }))
      << "the stream thread runs: " << queued << " bytes";
  EXPECT_EQ(sim.queueStatus(h, &queued), 0ul);
  EXPECT_EQ(queued % 6, 0u) << "whole frames (immediate delivery)";
  EXPECT_EQ(sim.close(h), 0ul);
}

// A scenario's clocks and a step at one instant on two devices: each
// device's first frame that carries the step is the first it sent at or
// after that instant, and the fast clock's frames come closer together.
TEST(SimScenarioLinux, AStepLandsAtOneInstantOnDevicesWithTheirOwnClocks) {
  Loaded sim(
      "device \"ZRK-8 a\"\ndevice \"ZRK-8 b\"\ndelivery * immediate\nclock 2 ppm=500 offset=0.4\n"
      "stream 1 rate=1000 channels=1 wave=sequence\nstream 2 rate=1000 channels=1 wave=sequence\n"
      "at 0.1 step 1-2 by=500\n");
  ASSERT_NE(sim.library, nullptr) << dlerror();
  const auto read = reinterpret_cast<ReadFn>(dlsym(sim.library, "FT_Read"));
  const auto sendTime = reinterpret_cast<SendTimeFn>(dlsym(sim.library, "SIM_FrameSendTime"));
  ASSERT_TRUE(read && sendTime);
  void *h[2] = {};
  ASSERT_EQ(sim.open(0, &h[0]), 0ul);
  ASSERT_EQ(sim.open(1, &h[1]), 0ul);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  double stepped[2] = {};
  for (int k = 0; k < 2; ++k) {
    SCOPED_TRACE(k + 1);
    FtDword queued = 0, got = 0;
    ASSERT_EQ(sim.queueStatus(h[k], &queued), 0ul);
    std::string bytes(queued, '\0');
    ASSERT_EQ(read(h[k], bytes.data(), queued, &got), 0ul);
    // Sequence frames on channel 1: the value is in bytes 1..4, seven bits
    // each, with the top bits in byte 0; frame f carries f (+ 500 after the step).
    uint64_t f = 0;
    for (; 6 * f + 6 <= got; ++f) {
      const uint8_t *b = reinterpret_cast<const uint8_t *>(bytes.data()) + 6 * f;
      uint32_t bits = 0;
      for (int i = 0; i < 4; ++i) bits |= (uint32_t(b[1 + i]) | ((b[0] >> (3 - i)) & 1u) << 7) << (8 * i);
      float v;
      std::memcpy(&v, &bits, sizeof v);
      if (v != static_cast<float>(f)) {
        EXPECT_EQ(v, static_cast<float>(f) + 500);
        break;
      }
    }
    ASSERT_GT(f, 0u);
    ASSERT_LT(6 * f, got) << "the step came";
    double before = 0;
    ASSERT_EQ(sendTime(k + 1, f, &stepped[k]), 0);
    ASSERT_EQ(sendTime(k + 1, f - 1, &before), 0);
    EXPECT_LT(stepped[k] - before, 0.00101);
  }
  EXPECT_LT(std::fabs(stepped[0] - stepped[1]), 0.001) << "one instant on both devices";
  double t0 = 0, t100 = 0;
  ASSERT_EQ(sendTime(2, 0, &t0), 0);
  ASSERT_EQ(sendTime(2, 100, &t100), 0);
  EXPECT_NEAR(t100 - t0, 0.1 / 1.0005, 1e-9) << "500 ppm fast";
  EXPECT_EQ(sim.close(h[0]), 0ul);
  EXPECT_EQ(sim.close(h[1]), 0ul);
}

}  // namespace
