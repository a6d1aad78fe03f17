// The queue mode: samples taken with READSAMPLES instead of a callback, the
// queue's exact capacity and its drops, the waits and their ends, the
// argument checks.
#include <atomic>
#include <thread>

#include "tests/win/fixture.h"

namespace {

class Queue : public DriverTest {
 protected:
  // One ZRK device with gain 2 and offset 1, opened in the queue mode with
  // a callback registered, which must never be called.
  void openQueued(int32_t capacity) {
    sim().AddDevice("ZRK");
    sim().SetReply(1, "GAIN?", "2.0\r", 4, 0, 1);
    sim().SetReply(1, "OFFS?", "1.0\r", 4, 0, 1);
    ASSERT_EQ(driver().SETQUEUEMODE(capacity), 0);
    driver().INITIALISE(recordSample);
    ASSERT_EQ(driver().OPENPORT(), 0);
  }
  // Frames of channel 1 carrying first, first+1, ... (raw values).
  void pushCounting(int first, int n) {
    std::vector<uint8_t> bytes;
    for (int v = first; v < first + n; ++v) {
      const auto f = frameBytes(1, static_cast<float>(v));
      bytes.insert(bytes.end(), f.begin(), f.end());
    }
    sim().Push(1, bytes.data(), static_cast<uint32_t>(bytes.size()));
  }
  // Waits until the reader has taken everything pushed.
  void letReaderTakeAll() {
    ASSERT_TRUE(waitUntil([] { return sim().QueueBytes(1) == 0; }, 3000));
    pauseMs(50);
  }
};

struct Taken {
  std::vector<int32_t> channels;
  std::vector<float> values;
};

// Reads in blocks of up to `block` until n samples came or ms passed.
Taken take(size_t n, unsigned ms, int32_t block = 64) {
  Taken out;
  std::vector<int32_t> channels(block);
  std::vector<float> values(block);
  const std::uint64_t end = tickMs() + ms;
  while (out.values.size() < n && tickMs() < end) {
    const intptr_t got = driver().READSAMPLES(channels.data(), values.data(), block, 50);
    EXPECT_GE(got, 0);
    for (intptr_t i = 0; i < got; ++i) {
      out.channels.push_back(channels[i]);
      out.values.push_back(values[i]);
    }
  }
  return out;
}

std::vector<float> scaledCounting(int first, int n) {
  std::vector<float> out;
  for (int v = first; v < first + n; ++v) out.push_back(v * 2.0f - 1.0f);
  return out;
}

TEST_F(Queue, SamplesArriveScaledInStreamOrderAndNoCallbackRuns) {
  openQueued(0);
  const std::vector<uint8_t> bytes = {0xF6, 0x79, 0x69, 0x76, 0x42, 0x00, 0x83, 0x00, 0x00,
                                      0x00, 0x3F, 0x00, 0xA2, 0x00, 0x00, 0x40, 0x3F, 0x00};
  for (int i = 0; i < 3; ++i) sim().Push(1, bytes.data(), static_cast<uint32_t>(bytes.size()));
  const Taken got = take(9, 3000);
  ASSERT_EQ(got.values.size(), 9u);
  EXPECT_EQ(got.channels[0], 8);
  EXPECT_EQ(floatBits(got.values[0]), floatBits(123.456f * 2.0f - 1.0f));
  EXPECT_EQ(got.channels[1], 1);
  EXPECT_EQ(got.values[1], -3.0f);
  EXPECT_EQ(got.channels[2], 3);
  EXPECT_EQ(got.values[2], 2.0f);
  pumpMessages(50);
  EXPECT_EQ(receivedCount(), 0u) << "the queue mode calls no callback";
  EXPECT_EQ(driver().LOSTSAMPLES(), 0);
}

// One second of the line rate, drained in blocks: every frame arrives, in
// order, with nothing lost.
TEST_F(Queue, LineRateStreamArrivesWholeInBlocks) {
  openQueued(0);
  const uint64_t frames = 15360;
  sim().StreamStart(1, 15360.0, 0xFF, SIM_WAVE_SEQUENCE, frames);
  ASSERT_TRUE(waitUntil([&] { return sim().StreamSent(1) >= frames; }, 20000));
  // The tail of 50 bytes or fewer waits for more; nine frames more push it,
  // once the bridge has handed over the last frames of the stream.
  pauseMs(50);
  for (int i = 0; i < 9; ++i) pushCounting(0, 1);
  const Taken got = take(frames, 20000, 4096);
  ASSERT_GE(got.values.size(), frames);
  size_t wrong = 0;
  uint32_t next[9] = {};
  for (size_t i = 0; i < frames; ++i) {
    const int channel = static_cast<int>(i % 8) + 1;
    if (got.channels[i] != channel || got.values[i] != next[channel] * 2.0f - 1.0f) ++wrong;
    ++next[channel];
  }
  EXPECT_EQ(wrong, 0u);
  EXPECT_EQ(driver().LOSTSAMPLES(), 0);
  EXPECT_EQ(sim().Dropped(1), 0u);
}

TEST_F(Queue, HoldsExactlyItsCapacityAndDropsAndCountsTheNewest) {
  openQueued(10);
  pushCounting(0, 25);
  letReaderTakeAll();
  Taken got = take(100, 200, 100);
  EXPECT_EQ(got.values, scaledCounting(0, 10)) << "the oldest ten are kept";
  EXPECT_EQ(driver().LOSTSAMPLES(), 15);
  EXPECT_EQ(driver().LOSTSAMPLES(), 0) << "counted since the previous call";
  // The read made room again.
  pushCounting(25, 9);
  got = take(9, 3000);
  EXPECT_EQ(got.values, scaledCounting(25, 9));
  EXPECT_EQ(driver().LOSTSAMPLES(), 0);
}

// Capacity 0: at least a minute of the line rate, 15,360 frames/s, with
// nobody reading meanwhile.
TEST_F(Queue, TheDefaultQueueHoldsAMinuteAtTheLineRate) {
  openQueued(0);
  const uint32_t frames = 15360 * 60;
  sim().SetQueueLimit(1, frames * 6 + 4096);
  // A minute of backlog at once: the bridge would take a minute to send it.
  sim().SetDelivery(1, SIM_DELIVERY_IMMEDIATE, 0);
  sim().StreamStart(1, 0.001, 0xFF, SIM_WAVE_SEQUENCE, 0);
  sim().StreamBurst(1, frames + 8);  // the last 8 push the tail out
  letReaderTakeAll();
  EXPECT_EQ(driver().LOSTSAMPLES(), 0);
  EXPECT_GE(take(frames, 20000, 65536).values.size(), frames);
}

TEST_F(Queue, RefusedArgumentsAndNoQueueGiveMinus200) {
  int32_t channels[4];
  float values[4];
  EXPECT_EQ(driver().READSAMPLES(channels, values, 4, 0), -200) << "no SETQUEUEMODE yet";
  EXPECT_EQ(driver().LOSTSAMPLES(), 0);
  EXPECT_EQ(driver().SETQUEUEMODE(-1), -200);
  // The same limit on both bitnesses, however much memory a 64-bit host has.
  EXPECT_EQ(driver().SETQUEUEMODE(ZRK_QUEUE_MAX_SAMPLES + 1), -200);
  EXPECT_EQ(driver().SETQUEUEMODE(0x7FFFFFFF), -200);
  EXPECT_EQ(driver().SETQUEUEMODE(ZRK_QUEUE_MAX_SAMPLES), 0);
  ASSERT_EQ(driver().SETQUEUEMODE(5), 0);
  void *readOnly = readOnlyPage();
  ASSERT_NE(readOnly, nullptr);
  struct Case {
    int32_t *channels;
    float *values;
    int32_t max;
  } cases[] = {{nullptr, values, 4},
               {channels, nullptr, 4},
               {channels, values, 0},
               {channels, values, -1},
               {static_cast<int32_t *>(readOnly), values, 4},
               {channels, static_cast<float *>(readOnly), 4},
               {channels, values, 0x7FFFFFFF}};
  for (const Case &c : cases) EXPECT_EQ(driver().READSAMPLES(c.channels, c.values, c.max, 0), -200) << c.max;
  freeReadOnlyPage(readOnly);
  EXPECT_EQ(driver().READSAMPLES(channels, values, 4, 0), 0);
  EXPECT_EQ(driver().READSAMPLES(channels, values, 4, -5), 0) << "a negative timeout does not wait";
}

TEST_F(Queue, AWaitEndsAtItsTimeoutOrSoonAfterASampleArrives) {
  openQueued(0);
  int32_t channels[16];
  float values[16];
  std::uint64_t start = tickMs();
  EXPECT_EQ(driver().READSAMPLES(channels, values, 16, 300), 0);
  const std::uint64_t waited = tickMs() - start;
  EXPECT_GE(waited, 250u);
  EXPECT_LT(waited, 3000u);

  std::atomic<std::uint64_t> pushedAt{0};
  std::thread pusher([&] {
    pauseMs(300);
    pushedAt.store(tickMs());
    pushCounting(0, 9);
  });
  start = tickMs();
  const intptr_t got = driver().READSAMPLES(channels, values, 16, 10000);
  const std::uint64_t returnedAt = tickMs();
  pusher.join();
  EXPECT_GT(got, 0);
  EXPECT_EQ(values[0], -1.0f);
  // The reader polls every 3 ms; the wait ends with its read.
  EXPECT_LT(returnedAt - pushedAt.load(), 500u);
}

TEST_F(Queue, ClosePortEndsAWaitingRead) {
  openQueued(0);
  std::atomic<intptr_t> result{-1};
  std::atomic<bool> returned{false};
  std::thread reader([&] {
    int32_t channels[4];
    float values[4];
    result.store(driver().READSAMPLES(channels, values, 4, 30000));
    returned.store(true);
  });
  pauseMs(200);
  EXPECT_FALSE(returned.load());
  driver().CLOSEPORT();
  EXPECT_TRUE(waitUntil([&] { return returned.load(); }, 3000));
  reader.join();
  EXPECT_EQ(result.load(), 0);
}

// A second reader at the same time would break the queue's one-consumer
// rule: while the first one waits, it returns 0 at once.
TEST_F(Queue, ASecondReaderMeanwhileReturnsAtOnce) {
  openQueued(0);
  std::atomic<intptr_t> firstGot{-1};
  std::thread first([&] {
    int32_t channels[4];
    float values[4];
    firstGot.store(driver().READSAMPLES(channels, values, 4, 30000));
  });
  pauseMs(200);
  int32_t channels[4];
  float values[4];
  const std::uint64_t start = tickMs();
  EXPECT_EQ(driver().READSAMPLES(channels, values, 4, 5000), 0);
  EXPECT_LT(tickMs() - start, 2000u);
  pushCounting(0, 9);
  ASSERT_TRUE(waitUntil([&] { return firstGot.load() >= 0; }, 3000));
  first.join();
  EXPECT_EQ(firstGot.load(), 4);
}

// SETQUEUEMODE again while the line rate streams and another thread reads:
// the queue is replaced under both sides, and what comes is still in order.
TEST_F(Queue, ReplacingTheQueueWhileStreamingKeepsOrder) {
  openQueued(0);
  sim().StreamStart(1, 15360.0, 0x01, SIM_WAVE_SEQUENCE, 0);
  std::atomic<bool> stop{false};
  std::atomic<size_t> taken{0}, outOfOrder{0};
  std::thread reader([&] {
    int32_t channels[512];
    float values[512];
    float last = -1e30f;
    while (!stop.load()) {
      const intptr_t got = driver().READSAMPLES(channels, values, 512, 20);
      for (intptr_t i = 0; i < got; ++i) {
        if (values[i] <= last) outOfOrder.fetch_add(1);
        last = values[i];
      }
      if (got > 0) taken.fetch_add(static_cast<size_t>(got));
    }
  });
  for (int i = 0; i < 20; ++i) {
    EXPECT_EQ(driver().SETQUEUEMODE(1000 + 100 * i), 0);
    pauseMs(10);
  }
  const size_t before = taken.load();
  EXPECT_TRUE(waitUntil([&] { return taken.load() > before + 1000; }, 5000));
  stop.store(true);
  reader.join();
  sim().StreamStop(1);
  EXPECT_EQ(outOfOrder.load(), 0u);
}

}  // namespace
