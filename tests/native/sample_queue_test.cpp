// The sample queue of stream/sample_queue.h: exact capacity, order across
// the ring's wrap, dropping the newest when full, and one producer and one
// consumer on two threads (this file also runs under ThreadSanitizer).
#include "stream/sample_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <random>
#include <thread>
#include <vector>

namespace {

// A queue over slots of exactly the size the header promises, so ASan
// catches a write past them.
struct Queue {
  explicit Queue(std::uint32_t capacity) : slots(zrk::queueSlots(capacity)) {
    zrk::initQueue(queue, slots.data(), capacity);
  }
  // Pushes the values first..first+n-1, channel value % 8 + 1.
  std::size_t push(int first, int n) {
    std::vector<zrk::Sample> batch;
    for (int v = first; v < first + n; ++v) batch.push_back({v % 8 + 1, static_cast<float>(v)});
    return zrk::pushSamples(queue, batch.data(), batch.size());
  }
  std::vector<int> pop(std::size_t max) {
    std::vector<std::int32_t> channels(max);
    std::vector<float> values(max);
    const std::size_t n = zrk::popSamples(queue, channels.data(), values.data(), max);
    std::vector<int> out;
    for (std::size_t i = 0; i < n; ++i) {
      EXPECT_EQ(channels[i], static_cast<int>(values[i]) % 8 + 1);
      out.push_back(static_cast<int>(values[i]));
    }
    return out;
  }
  std::vector<zrk::Sample> slots;
  zrk::SampleQueue queue;
};

std::vector<int> range(int first, int n) {
  std::vector<int> out;
  for (int v = first; v < first + n; ++v) out.push_back(v);
  return out;
}

TEST(SampleQueue, HoldsExactlyItsCapacityAndDropsTheNewest) {
  for (std::uint32_t capacity : {1u, 2u, 7u, 1000u}) {
    SCOPED_TRACE(capacity);
    Queue q(capacity);
    const int n = static_cast<int>(capacity);
    EXPECT_EQ(q.push(0, n + 3), capacity);
    EXPECT_EQ(zrk::queuedSamples(q.queue), capacity);
    EXPECT_EQ(q.push(n + 3, 2), 0u);
    EXPECT_EQ(zrk::takeDropped(q.queue), 5u);
    EXPECT_EQ(zrk::takeDropped(q.queue), 0u) << "counted since the previous call";
    // One read frees one slot; the oldest samples are kept.
    EXPECT_EQ(q.pop(1), range(0, 1));
    EXPECT_EQ(q.push(100, 2), 1u);
    std::vector<int> rest = range(1, n - 1);
    rest.push_back(100);
    EXPECT_EQ(q.pop(capacity + 5), rest);
    EXPECT_EQ(zrk::queuedSamples(q.queue), 0u);
    EXPECT_EQ(q.pop(4), std::vector<int>{});
    EXPECT_EQ(zrk::takeDropped(q.queue), 1u);
  }
}

TEST(SampleQueue, KeepsOrderAcrossTheWrapForAnyBatchSizes) {
  struct Case {
    std::uint32_t capacity;
    int pushes, pops;
  } cases[] = {{1, 1, 1}, {3, 2, 1}, {5, 3, 4}, {8, 8, 3}, {10, 7, 10}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.capacity);
    Queue q(c.capacity);
    int next = 0, expected = 0;
    for (int round = 0; round < 50; ++round) {
      const std::size_t room = c.capacity - zrk::queuedSamples(q.queue);
      const std::size_t queued = q.push(next, c.pushes);
      ASSERT_EQ(queued, std::min<std::size_t>(room, c.pushes));
      next += c.pushes;
      for (int v : q.pop(c.pops)) {
        // What was dropped leaves a gap; what arrives is in order.
        EXPECT_GE(v, expected);
        expected = v + 1;
      }
    }
  }
}

// The reader thread pushes a numbered sequence in reads of varying size
// into a small queue while the host thread drains it in blocks: every
// sample either arrives, in order and intact, or is counted as dropped.
TEST(SampleQueue, OneProducerAndOneConsumerLoseNothingUncounted) {
  Queue q(257);
  constexpr int TOTAL = 400000;
  std::atomic<bool> done{false};
  std::thread producer([&] {
    std::mt19937 rng(7);
    for (int next = 0; next < TOTAL;) {
      const int n = std::min<int>(1 + static_cast<int>(rng() % 90), TOTAL - next);
      q.push(next, n);
      next += n;
      if (rng() % 4 == 0) std::this_thread::yield();
    }
    done.store(true);
  });
  std::uint64_t arrived = 0, dropped = 0;
  int last = -1;
  bool inOrder = true;
  std::mt19937 rng(11);
  for (;;) {
    const bool finished = done.load();
    for (int v : q.pop(1 + rng() % 200)) {
      inOrder = inOrder && v > last;
      last = v;
      ++arrived;
    }
    dropped += zrk::takeDropped(q.queue);
    if (finished && zrk::queuedSamples(q.queue) == 0) break;
  }
  producer.join();
  dropped += zrk::takeDropped(q.queue);
  EXPECT_TRUE(inOrder);
  EXPECT_EQ(arrived + dropped, static_cast<std::uint64_t>(TOTAL));
  EXPECT_GT(arrived, 0u);
}

}  // namespace
