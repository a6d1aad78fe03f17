// The sample queue of stream/sample_queue.h: entries packed into 16 bytes
// and back, exact capacity, order across the ring's wrap, dropping the
// newest when full, and one producer and one consumer on two threads (this
// file also runs under ThreadSanitizer).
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
    zrk::initQueue(queue, slots.data(), capacity, 100.0);
  }
  // Pushes the values first..first+n-1, channel value % 8 + 1, the value
  // as its count and a time of its own.
  std::size_t push(int first, int n) {
    std::vector<zrk::StreamEntry> batch;
    for (int v = first; v < first + n; ++v)
      batch.push_back({v % 4 + 1, v % 8 + 1, static_cast<float>(v), static_cast<std::uint64_t>(v), 100.0 + v * 1e-3});
    return zrk::pushEntries(queue, batch.data(), batch.size());
  }
  std::vector<int> pop(std::size_t max) {
    std::vector<int> out;
    zrk::popEntries(queue, max, [&](const zrk::StreamEntry &e) {
      const int v = static_cast<int>(e.value);
      EXPECT_EQ(e.channel, v % 8 + 1);
      EXPECT_EQ(e.device, v % 4 + 1);
      EXPECT_EQ(e.count, static_cast<std::uint64_t>(v));
      EXPECT_NEAR(e.time, 100.0 + v * 1e-3, 1e-7);
      out.push_back(v);
      return true;
    });
    return out;
  }
  std::vector<zrk::QueueEntry> slots;
  zrk::SampleQueue queue;
};

std::vector<int> range(int first, int n) {
  std::vector<int> out;
  for (int v = first; v < first + n; ++v) out.push_back(v);
  return out;
}

// Every field survives the 16 bytes, at its limits; a time before the
// epoch is kept as the epoch, a count beyond 41 bits as the largest.
TEST(SampleQueue, AnEntryKeepsItsFieldsInSixteenBytes) {
  const double epoch = 5000.0;
  struct Case {
    zrk::StreamEntry in;
    std::uint64_t count;
    double time;
  } cases[] = {
      {{1, 1, 1.5f, 0, epoch}, 0, epoch},
      {{4, 8, -3.25f, 0xFFFFFFFFull, epoch + 1.2345678}, 0xFFFFFFFFull, epoch + 1.2345678},
      {{2, 0, 2.0f, zrk::MAX_ENTRY_COUNT, epoch + 86400.0 * 300}, zrk::MAX_ENTRY_COUNT, epoch + 86400.0 * 300},
      {{3, 5, 0.0f, zrk::MAX_ENTRY_COUNT + 7, epoch - 3.0}, zrk::MAX_ENTRY_COUNT, epoch},
      {{0, 0, 1.0f, 0x1234567890ull, epoch + 0.00000005}, 0x1234567890ull, epoch + 1e-7},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.in.count);
    const zrk::StreamEntry out = zrk::unpackEntry(zrk::packEntry(c.in, epoch), epoch);
    EXPECT_EQ(out.device, c.in.device);
    EXPECT_EQ(out.channel, c.in.channel);
    EXPECT_EQ(out.value, c.in.value);
    EXPECT_EQ(out.count, c.count);
    EXPECT_NEAR(out.time, c.time, 6e-8);
  }
}

// READSAMPLES takes what it can express and passes over the rest: the
// entries it passes over leave the queue but do not count.
TEST(SampleQueue, APopCountsOnlyWhatItsReaderTakes) {
  Queue q(20);
  q.push(0, 12);
  std::vector<int> kept;
  const std::size_t n = zrk::popEntries(q.queue, 3, [&](const zrk::StreamEntry &e) {
    if (e.device != 1) return false;
    kept.push_back(static_cast<int>(e.value));
    return true;
  });
  EXPECT_EQ(n, 3u);
  EXPECT_EQ(kept, (std::vector<int>{0, 4, 8}));
  EXPECT_EQ(q.pop(20), range(9, 3));
}

TEST(SampleQueue, HoldsExactlyItsCapacityAndDropsTheNewest) {
  for (std::uint32_t capacity : {1u, 2u, 7u, 1000u}) {
    SCOPED_TRACE(capacity);
    Queue q(capacity);
    const int n = static_cast<int>(capacity);
    EXPECT_EQ(q.push(0, n + 3), capacity);
    EXPECT_EQ(zrk::queuedEntries(q.queue), capacity);
    EXPECT_EQ(q.push(n + 3, 2), 0u);
    EXPECT_EQ(zrk::takeDropped(q.queue), 5u);
    EXPECT_EQ(zrk::takeDropped(q.queue), 0u) << "counted since the previous call";
    // One read frees one slot; the oldest samples are kept.
    EXPECT_EQ(q.pop(1), range(0, 1));
    EXPECT_EQ(q.push(100, 2), 1u);
    std::vector<int> rest = range(1, n - 1);
    rest.push_back(100);
    EXPECT_EQ(q.pop(capacity + 5), rest);
    EXPECT_EQ(zrk::queuedEntries(q.queue), 0u);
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
      const std::size_t room = c.capacity - zrk::queuedEntries(q.queue);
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
    if (finished && zrk::queuedEntries(q.queue) == 0) break;
  }
  producer.join();
  dropped += zrk::takeDropped(q.queue);
  EXPECT_TRUE(inOrder);
  EXPECT_EQ(arrived + dropped, static_cast<std::uint64_t>(TOTAL));
  EXPECT_GT(arrived, 0u);
}

}  // namespace
