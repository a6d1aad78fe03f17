// Every device on one timeline: several devices streaming into the queue,
// READBLOCK's devices, counts and times, the events between the samples
// (markers, gaps, purges, removals and reopens), the commands and the
// identity of devices 2-4, and what READSAMPLES passes over.
#include <cmath>
#include <cstring>
#include <map>
#include <thread>

#include "tests/win/fixture.h"

namespace {

struct Entry {
  int32_t device;
  int32_t channel;
  float value;
  int64_t count;
  double time;
};

class Timeline : public DriverTest {
 protected:
  void TearDown() override {
    driver().CLOSEPORT();
    EXPECT_EQ(driver().SETSTREAMDEVICES(1), 0);
    DriverTest::TearDown();
  }
  // n devices, device k with gain k and offset 0, opened in the queue mode
  // with `mask` selected.
  void openDevices(int n, int32_t mask, int32_t capacity = 0) {
    for (int k = 1; k <= n; ++k) {
      sim().AddDevice("ZRK");
      const std::string gain = std::to_string(k) + ".0\r";
      sim().SetReply(k, "GAIN?", gain.c_str(), static_cast<uint32_t>(gain.size()), 0, 1);
      sim().SetReply(k, "OFFS?", "0.0\r", 4, 0, 1);
    }
    ASSERT_EQ(driver().SETQUEUEMODE(capacity), 0);
    ASSERT_EQ(driver().SETSTREAMDEVICES(mask), 0);
    ASSERT_EQ(driver().OPENPORT(), 0);
  }
  // Reads until `done` holds for what came, or ms passed.
  std::vector<Entry> readUntil(const std::function<bool(const std::vector<Entry> &)> &done, unsigned ms) {
    std::vector<Entry> out;
    constexpr int32_t BLOCK = 4096;
    std::vector<int32_t> devices(BLOCK), channels(BLOCK);
    std::vector<float> values(BLOCK);
    std::vector<int64_t> counts(BLOCK);
    std::vector<double> times(BLOCK);
    const uint64_t end = tickMs() + ms;
    while (!done(out) && tickMs() < end) {
      const intptr_t got = driver().READBLOCK(devices.data(), channels.data(), values.data(), counts.data(),
                                              times.data(), BLOCK, 50);
      EXPECT_GE(got, 0);
      for (intptr_t i = 0; i < got; ++i) out.push_back({devices[i], channels[i], values[i], counts[i], times[i]});
    }
    return out;
  }
  std::vector<Entry> readSamples(size_t n, unsigned ms) {
    return readUntil([n](const std::vector<Entry> &got) { return samplesIn(got) >= n; }, ms);
  }
  static size_t samplesIn(const std::vector<Entry> &entries) {
    size_t n = 0;
    for (const Entry &e : entries) n += e.channel != 0;
    return n;
  }
  // Frames of channel 1 carrying first, first+1, ... (raw values).
  static void pushCounting(int device, int first, int n) {
    std::vector<uint8_t> bytes;
    for (int v = first; v < first + n; ++v) {
      const auto f = frameBytes(1, static_cast<float>(v));
      bytes.insert(bytes.end(), f.begin(), f.end());
    }
    sim().Push(device, bytes.data(), static_cast<uint32_t>(bytes.size()));
  }
};

std::vector<Entry> eventsOf(const std::vector<Entry> &entries) {
  std::vector<Entry> out;
  for (const Entry &e : entries)
    if (e.channel == 0) out.push_back(e);
  return out;
}

// Four devices at 2,000 frames/s each, with clocks of their own: each
// device's samples come with its own number, counts 0, 1, 2, ... without a
// gap, values scaled by its own calibration, and times within a few ms of
// when the simulator sent each frame.
TEST_F(Timeline, FourDevicesStreamWithTheirOwnCountsCalibrationsAndTimes) {
  openDevices(4, 0xF);
  const uint64_t frames = 2000;
  for (int k = 1; k <= 4; ++k) {
    ASSERT_EQ(sim().SetClock(k, 40.0 * k - 100.0, 137.5 * k), 0);
    ASSERT_EQ(sim().StreamStart(k, 2000.0, 0x03, SIM_WAVE_SEQUENCE, frames), 0);
  }
  const std::vector<Entry> got = readSamples(4 * frames, 20000);
  ASSERT_EQ(samplesIn(got), 4 * frames);
  std::map<int, int64_t> next;
  double worst = 0.0;
  for (const Entry &e : got) {
    ASSERT_NE(e.channel, 0) << "no event in a stream that never broke";
    ASSERT_GE(e.device, 1);
    ASSERT_LE(e.device, 4);
    const int64_t count = next[e.device]++;
    ASSERT_EQ(e.count, count) << "device " << e.device;
    // Channels 1 and 2 in turn, each counting 0, 1, 2, ...
    ASSERT_EQ(e.channel, static_cast<int32_t>(count % 2) + 1);
    ASSERT_EQ(e.value, static_cast<float>(count / 2) * static_cast<float>(e.device)) << "device " << e.device;
    double sent = 0.0;
    ASSERT_EQ(sim().FrameSendTime(e.device, static_cast<uint64_t>(e.count), &sent), 0);
    if (e.count >= 200) worst = std::max(worst, std::fabs(e.time - sent));
  }
  EXPECT_LT(worst, 0.005) << "the largest error of a frame's time, in seconds";
  char serial[16], description[64];
  for (int k = 1; k <= 4; ++k) {
    EXPECT_EQ(driver().DEVICEINFO(k, serial, sizeof serial, description, sizeof description), 1) << k;
    EXPECT_EQ(std::string(description), "ZRK");
    EXPECT_EQ(std::string(serial).size(), 8u) << serial;
  }
  EXPECT_EQ(driver().LOSTSAMPLES(), 0);
}

// A selected device whose calibration goes unanswered is left out; the
// others stream, and DEVICEINFO tells which. An open device that was not
// selected does not stream either.
TEST_F(Timeline, ADeviceWhoseStartUpFailsIsLeftOutAndTheOthersStream) {
  for (int k = 1; k <= 4; ++k) sim().AddDevice("ZRK");
  for (int k : {1, 2, 4}) calibrateUnit(k);
  sim().SetReply(3, "GAIN?", "", 0, SIM_SILENT, 1);
  ASSERT_EQ(driver().SETQUEUEMODE(0), 0);
  ASSERT_EQ(driver().SETSTREAMDEVICES(0x7), 0);
  ASSERT_EQ(driver().OPENPORT(), 0) << "the result is about device 1";
  char serial[16], description[64];
  const intptr_t expected[] = {1, 1, 0, 0};
  for (int k = 1; k <= 4; ++k)
    EXPECT_EQ(driver().DEVICEINFO(k, serial, sizeof serial, description, sizeof description), expected[k - 1]) << k;
  for (int k = 1; k <= 4; ++k) pushCounting(k, 0, 9);
  const std::vector<Entry> got = readSamples(18, 5000);
  pauseMs(100);
  std::map<int, int> perDevice;
  for (const Entry &e : got) ++perDevice[e.device];
  EXPECT_EQ(perDevice, (std::map<int, int>{{1, 9}, {2, 9}}));
  int32_t devices[8], channels[8];
  float values[8];
  EXPECT_EQ(driver().READBLOCK(devices, channels, values, nullptr, nullptr, 8, 100), 0)
      << "nothing of devices 3 and 4";
}

TEST_F(Timeline, SelectionsAndAddressesNoDeviceCanHaveGiveMinus200) {
  for (int32_t mask : {0, 16, 0x11, -1, 0x7FFFFFFF}) EXPECT_EQ(driver().SETSTREAMDEVICES(mask), -200) << mask;
  for (int32_t mask : {1, 0xF, 0x6}) EXPECT_EQ(driver().SETSTREAMDEVICES(mask), 0) << mask;
  EXPECT_EQ(driver().SETSTREAMDEVICES(1), 0);

  sim().AddDevice("ZRK");
  sim().AddDevice("ZRK second");
  calibrateUnit(1);
  ASSERT_EQ(driver().OPENPORT(), 0);
  float value = 0.0f;
  for (int32_t device : {0, 3, 4, 5, -1}) {
    EXPECT_EQ(driver().READCOMMANDTO(device, u"X", &value), -200) << device;
    EXPECT_EQ(driver().WRITECOMMANDTO(device, u"X", 1.0f), -200) << device;
    EXPECT_EQ(driver().EXECUTECOMMANDTO(device, u"X"), -200) << device;
  }

  // DEVICEINFO copies whole texts or nothing, and never past a buffer.
  char serial[16], description[64];
  struct Case {
    int32_t device;
    char *serial;
    int32_t serialSize;
    char *description;
    int32_t descriptionSize;
    intptr_t result;
  } cases[] = {
      {2, serial, 16, description, 64, 0},  // open, not streaming
      {1, serial, 9, description, 4, 1},    // exactly "ZS000001" and "ZRK"
      {1, serial, 8, description, 64, -200},
      {1, serial, 16, description, 3, -200},
      {1, nullptr, 16, description, 64, -200},
      {1, serial, 16, nullptr, 64, -200},
      {1, serial, -1, description, 64, -200},
      {3, serial, 16, description, 64, -200},  // not open
      {0, serial, 16, description, 64, -200},
      {5, serial, 16, description, 64, -200},
  };
  for (const Case &c : cases) {
    std::memset(serial, '#', sizeof serial);
    std::memset(description, '#', sizeof description);
    EXPECT_EQ(driver().DEVICEINFO(c.device, c.serial, c.serialSize, c.description, c.descriptionSize), c.result)
        << c.device << " " << c.serialSize << " " << c.descriptionSize;
    if (c.result < 0) {
      EXPECT_EQ(serial[0], '#');
      EXPECT_EQ(description[0], '#');
    } else {
      EXPECT_EQ(std::string(serial), c.device == 1 ? "ZS000001" : "ZS000002");
      EXPECT_EQ(std::string(description), c.device == 1 ? "ZRK" : "ZRK second");
      for (int32_t i = c.serialSize; i < 16; ++i) EXPECT_EQ(serial[i], '#') << "written past the buffer";
    }
  }
  void *readOnly = readOnlyPage();
  EXPECT_EQ(driver().DEVICEINFO(1, static_cast<char *>(readOnly), 16, description, 64), -200);
  freeReadOnlyPage(readOnly);
}

// Commands to device 2 reach device 2 alone, with the device-1 exports'
// rules and results.
TEST_F(Timeline, CommandsToADeviceReachThatDevice) {
  addZrkDevices(2);
  calibrateUnit(1);
  sim().SetReply(2, "SPAN?", "12.5\r", 5, 0, 1);
  ASSERT_EQ(driver().OPENPORT(), 0);
  float value = 0.0f;
  EXPECT_EQ(driver().READCOMMANDTO(2, u"SPAN", &value), 0);
  EXPECT_EQ(value, 12.5f);
  EXPECT_EQ(driver().READCOMMAND(u"SPAN", &value), -400) << "device 1 refuses what device 2 knows";
  EXPECT_EQ(driver().READCOMMANDTO(1, u"SPAN", &value), -400);
  EXPECT_EQ(driver().WRITECOMMANDTO(2, u"RATE", 500.0f), 0);
  char setting[32] = {};
  EXPECT_GT(sim().GetSetting(2, "RATE", setting, sizeof setting), 0);
  EXPECT_EQ(std::string(setting), "500");
  EXPECT_LT(sim().GetSetting(1, "RATE", setting, sizeof setting), 0) << "device 1 untouched";
  EXPECT_EQ(driver().EXECUTECOMMANDTO(2, u"RST"), 0);
  EXPECT_EQ(driver().READCOMMANDTO(2, u"SPAN", nullptr), -200);
  EXPECT_EQ(driver().EXECUTECOMMANDTO(2, nullptr), -200);
  EXPECT_EQ(driver().READCOMMANDTO(2, u"ABCDEFGHIJKLMNOPQRSTUVWXYZ", &value), -200) << "27 bytes with the ?";
}

// A full queue's drop is a gap event where the frames went missing, with
// how many; the counts after it skip exactly that many.
TEST_F(Timeline, AFullQueueLeavesAGapEventAndCountsThatSkip) {
  openDevices(1, 1, 10);
  pushCounting(1, 0, 25);
  ASSERT_TRUE(waitUntil([] { return sim().QueueBytes(1) == 0; }, 3000));
  pauseMs(50);
  std::vector<Entry> got = readSamples(10, 1000);
  ASSERT_EQ(got.size(), 10u);
  pushCounting(1, 25, 5);
  const std::vector<Entry> rest = readSamples(5, 3000);
  got.insert(got.end(), rest.begin(), rest.end());
  ASSERT_EQ(got.size(), 16u);
  EXPECT_EQ(got[10].channel, 0);
  EXPECT_EQ(got[10].value, static_cast<float>(ZRK_EVENT_GAP));
  EXPECT_EQ(got[10].count, 15);
  EXPECT_EQ(got[10].device, 1);
  EXPECT_NEAR(got[10].time, got[9].time, 0.05);
  for (int i = 0; i < 10; ++i) EXPECT_EQ(got[i].count, i);
  for (int i = 11; i < 16; ++i) EXPECT_EQ(got[i].count, i + 14) << "frame 25 follows the gap";
  EXPECT_EQ(driver().LOSTSAMPLES(), 15);
}

// A marker lies between the samples timed before and after it, is timed
// within its call, and carries its code; READSAMPLES passes over it and
// over the samples of other devices.
TEST_F(Timeline, AMarkerLiesBetweenTheSamplesAroundItsCall) {
  openDevices(2, 0x3);
  sim().StreamStart(1, 1000.0, 0x01, SIM_WAVE_SEQUENCE, 0);
  sim().StreamStart(2, 1000.0, 0x01, SIM_WAVE_SEQUENCE, 0);
  pauseMs(300);
  std::vector<std::pair<double, double>> calls;
  for (int code = 1; code <= 20; ++code) {
    const double before = driver().DRIVERCLOCK();
    EXPECT_EQ(driver().INSERTMARKER(code), 0);
    calls.push_back({before, driver().DRIVERCLOCK()});
    pauseMs(7);
  }
  pauseMs(300);
  const std::vector<Entry> got = readUntil([](const std::vector<Entry> &) { return false; }, 300);
  int markers = 0;
  const Entry *previous = nullptr;
  for (size_t i = 0; i < got.size(); ++i) {
    const Entry &e = got[i];
    if (e.channel != 0) {
      if (e.device == 1) previous = &e;
      continue;
    }
    ASSERT_EQ(e.value, static_cast<float>(ZRK_EVENT_MARKER));
    ++markers;
    EXPECT_EQ(e.count, markers) << "the code";
    EXPECT_EQ(e.device, 0);
    EXPECT_GE(e.time, calls[markers - 1].first);
    EXPECT_LE(e.time, calls[markers - 1].second);
    ASSERT_NE(previous, nullptr);
    EXPECT_LE(previous->time, e.time);
    const Entry *after = nullptr;
    for (size_t j = i + 1; j < got.size() && !after; ++j)
      if (got[j].device == 1 && got[j].channel != 0) after = &got[j];
    ASSERT_NE(after, nullptr);
    EXPECT_GE(after->time, e.time);
  }
  EXPECT_EQ(markers, 20);

  // READSAMPLES: device 1's samples alone, in order.
  EXPECT_EQ(driver().INSERTMARKER(99), 0);
  int32_t channels[256];
  float values[256];
  float last = -1.0f;
  size_t taken = 0;
  for (int round = 0; round < 10; ++round) {
    const intptr_t n = driver().READSAMPLES(channels, values, 256, 100);
    for (intptr_t i = 0; i < n; ++i) {
      EXPECT_EQ(channels[i], 1);
      if (taken + i > 0) {
        EXPECT_EQ(values[i], last + 1.0f) << "a value of device 2 or an event in READSAMPLES";
      }
      last = values[i];
    }
    taken += static_cast<size_t>(n);
  }
  EXPECT_GT(taken, 0u);
}

// Without a run, or in a run whose device does not send, a marker is queued
// at once.
TEST_F(Timeline, AMarkerWithoutStreamingFramesIsQueuedAtOnce) {
  EXPECT_EQ(driver().SETQUEUEMODE(0), 0);
  EXPECT_EQ(driver().INSERTMARKER(7), 0);
  int32_t devices[4], channels[4];
  float values[4];
  int64_t counts[4];
  ASSERT_EQ(driver().READBLOCK(devices, channels, values, counts, nullptr, 4, 500), 1);
  EXPECT_EQ(channels[0], 0);
  EXPECT_EQ(values[0], static_cast<float>(ZRK_EVENT_MARKER));
  EXPECT_EQ(counts[0], 7);
  openDevices(1, 1);
  EXPECT_EQ(driver().INSERTMARKER(-3), 0);
  ASSERT_EQ(driver().READBLOCK(devices, channels, values, counts, nullptr, 4, 2000), 1);
  EXPECT_EQ(counts[0], -3) << "a negative code comes back as it was";
}

// COMMANDMODE during the stream purges what waited: an event says how many
// frames, and the counts skip them.
TEST_F(Timeline, ACommandModePurgeIsAnEventAndTheCountsSkipWhatItDropped) {
  openDevices(1, 1);
  pushCounting(1, 0, 10);
  ASSERT_EQ(readSamples(10, 3000).size(), 10u);
  // The reader may take some of these before the purge, or none.
  pushCounting(1, 10, 40);
  EXPECT_EQ(driver().COMMANDMODE(), 0);
  pushCounting(1, 100, 9);
  const std::vector<Entry> got = readSamples(9, 3000);
  int64_t dropped = 0;
  for (const Entry &e : eventsOf(got)) {
    EXPECT_EQ(e.value, static_cast<float>(ZRK_EVENT_PURGE));
    EXPECT_EQ(e.device, 1);
    dropped += e.count;
  }
  // What came of the 40: all of it before the purge, or some, and the rest
  // counted as dropped.
  int64_t samplesOf40 = 0, firstOf100 = -1;
  for (const Entry &e : got) {
    if (e.channel == 0) continue;
    if (e.value < 100.0f) ++samplesOf40;
    if (e.value == 100.0f) firstOf100 = e.count;
  }
  EXPECT_EQ(samplesOf40 + dropped, 40);
  EXPECT_EQ(firstOf100, 50) << "the count after the purge goes on past what it dropped";
}

// An unplugged device is a removal event; the reopen is an event too, and
// the device's counts start again at 0. A device of the selection that
// comes back is read again.
TEST_F(Timeline, AReplugIsARemovalAndAReopenAndTheCountsStartAgain) {
  openDevices(2, 0x3);
  pushCounting(1, 0, 9);
  pushCounting(2, 0, 9);
  ASSERT_EQ(samplesIn(readSamples(18, 3000)), 18u);
  sim().Unplug(2);
  noticeDeviceChange();
  sim().Replug(2);
  noticeDeviceChange();
  ASSERT_TRUE(waitUntil([] { return driver().DEVICECOUNT() == 2; }, 5000));
  pushCounting(1, 9, 9);
  pushCounting(2, 9, 9);
  const std::vector<Entry> got = readSamples(18, 5000);
  const std::vector<Entry> events = eventsOf(got);
  ASSERT_GE(events.size(), 3u);
  EXPECT_EQ(events[0].value, static_cast<float>(ZRK_EVENT_REMOVED));
  EXPECT_EQ(events[0].device, 2);
  std::map<int, int> reopened;
  for (size_t i = 1; i < events.size(); ++i) {
    if (events[i].value == static_cast<float>(ZRK_EVENT_REOPENED)) ++reopened[events[i].device];
  }
  // Each reopen starts every device up again: device 1 once when device 2
  // went, both once it came back.
  EXPECT_EQ(reopened[2], 1);
  EXPECT_GE(reopened[1], 1);
  std::map<int, int64_t> firstCount;
  for (const Entry &e : got)
    if (e.channel != 0 && !firstCount.count(e.device)) firstCount[e.device] = e.count;
  EXPECT_EQ(firstCount, (std::map<int, int64_t>{{1, 0}, {2, 0}}));
}

TEST_F(Timeline, ReadBlockRefusesWhatItCannotFill) {
  int32_t devices[4], channels[4];
  float values[4];
  int64_t counts[4];
  double times[4];
  EXPECT_EQ(driver().READBLOCK(devices, channels, values, counts, times, 4, 0), -200) << "no SETQUEUEMODE yet";
  ASSERT_EQ(driver().SETQUEUEMODE(0), 0);
  void *readOnly = readOnlyPage();
  ASSERT_NE(readOnly, nullptr);
  auto *ro32 = static_cast<int32_t *>(readOnly);
  struct Case {
    int32_t *devices;
    int32_t *channels;
    float *values;
    int64_t *counts;
    double *times;
    int32_t max;
    intptr_t result;
  } cases[] = {
      {devices, nullptr, values, counts, times, 4, -200},
      {devices, channels, nullptr, counts, times, 4, -200},
      {devices, channels, values, counts, times, 0, -200},
      {devices, channels, values, counts, times, -1, -200},
      {ro32, channels, values, counts, times, 4, -200},
      {devices, ro32, values, counts, times, 4, -200},
      {devices, channels, reinterpret_cast<float *>(readOnly), counts, times, 4, -200},
      {devices, channels, values, reinterpret_cast<int64_t *>(readOnly), times, 4, -200},
      {devices, channels, values, counts, reinterpret_cast<double *>(readOnly), 4, -200},
      {devices, channels, values, counts, times, 0x7FFFFFFF, -200},
      {nullptr, channels, values, nullptr, nullptr, 4, 0},
      {devices, channels, values, counts, times, 4, 0},
  };
  for (const Case &c : cases)
    EXPECT_EQ(driver().READBLOCK(c.devices, c.channels, c.values, c.counts, c.times, c.max, 0), c.result) << c.max;
  freeReadOnlyPage(readOnly);
}

}  // namespace
