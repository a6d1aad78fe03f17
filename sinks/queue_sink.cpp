#include "sinks/queue_sink.h"

#include <atomic>
#include <cstdint>
#include <new>

#include "platform/address_wait.h"
#include "platform/background.h"
#include "core/state.h"
#include "platform/platform.h"
#include "platform/trace.h"
#include "events/device_watch.h"
#include "include/zarnik.h"
#include "sinks/sinks.h"
#include "stream/reader.h"
#include "stream/sample_queue.h"

namespace {

// 2^20 samples: 68 s at the line rate of 15,360 frames/s.
constexpr std::uint32_t DEFAULT_CAPACITY = 1u << 20;

// The queue record and its slots are one allocation, the slots after the
// record.
std::atomic<zrk::SampleQueue *> activeQueue{nullptr};

// Threads inside the active queue: the reader for one push, READSAMPLES
// or LOSTSAMPLES for one look. A queue that SETQUEUEMODE replaced is freed
// once none is: a thread counted here before the swap may still hold it,
// one counted after it finds the new queue.
std::atomic<std::int32_t> queueUsers{0};

struct QueueUse {
  QueueUse() {
    queueUsers.fetch_add(1);
    queue = activeQueue.load();
  }
  ~QueueUse() { queueUsers.fetch_sub(1); }
  QueueUse(const QueueUse &) = delete;
  QueueUse &operator=(const QueueUse &) = delete;
  zrk::SampleQueue *queue;
};

// What a waiting READSAMPLES sleeps on: bumped by the reader when samples
// came while someone waits, and by CLOSEPORT, SETQUEUEMODE and the unload.
std::atomic<std::uint32_t> wakeCount{0};
std::atomic<std::int32_t> waiters{0};
std::atomic<std::uint32_t> closeCount{0};
std::atomic<bool> stopping{false};

// READSAMPLES calls inside the driver, and whether one holds the
// consumer's side of the queue.
std::atomic<std::int32_t> readCalls{0};
std::atomic<bool> consumerBusy{false};

zrk::SampleQueue *allocateQueue(std::uint32_t capacity) {
  const std::size_t slots = zrk::queueSlots(capacity);
  if (slots > (SIZE_MAX - sizeof(zrk::SampleQueue)) / sizeof(zrk::Sample)) return nullptr;
  const std::size_t bytes = sizeof(zrk::SampleQueue) + slots * sizeof(zrk::Sample);
  // Whole pages, zeroed, and backed by memory only where the ring has
  // reached: a default queue of 8 MiB costs little until it fills.
  void *memory = allocatePages(bytes);
  if (!memory) return nullptr;
  auto *queue = new (memory) zrk::SampleQueue;
  zrk::initQueue(*queue, reinterpret_cast<zrk::Sample *>(queue + 1), capacity);
  return queue;
}

template <class Done>
bool waitUntil(Done done, unsigned timeoutMs) {
  const std::uint64_t deadline = monotonicMs() + timeoutMs;
  while (!done()) {
    if (monotonicMs() >= deadline) return false;
    sleepMs(1);
  }
  return true;
}

void freeQueue(zrk::SampleQueue *queue) {
  const std::size_t bytes = sizeof(zrk::SampleQueue) + queue->slotCount * sizeof(zrk::Sample);
  queue->~SampleQueue();
  freePages(queue, bytes);
}

void wakeWaiters() {
  wakeCount.fetch_add(1);
  wakeAddressAll(&wakeCount);
}

std::size_t popOnce(std::int32_t *channels, float *values, std::size_t max) {
  QueueUse use;
  return use.queue ? zrk::popSamples(*use.queue, channels, values, max) : 0;
}

// Waits for the first sample. A wake-up between the look at wakeCount and
// the sleep makes the sleep return at once, as the value it expects has
// changed; the reader sees this thread in `waiters` whenever this thread
// could miss its samples (the fences order each side's store before its
// look at the other's).
std::size_t waitAndPop(std::int32_t *channels, float *values, std::size_t max, std::int32_t timeoutMs) {
  const std::uint32_t epoch = closeCount.load();
  const std::uint64_t deadline = monotonicMs() + static_cast<std::uint64_t>(timeoutMs);
  waiters.fetch_add(1);
  std::atomic_thread_fence(std::memory_order_seq_cst);
  std::size_t got = 0;
  for (;;) {
    std::uint32_t seen = wakeCount.load();
    got = popOnce(channels, values, max);
    if (got || stopping.load() || closeCount.load() != epoch) break;
    const std::uint64_t now = monotonicMs();
    if (now >= deadline) break;
    waitOnAddress(&wakeCount, &seen, sizeof seen, static_cast<std::uint32_t>(deadline - now));
  }
  waiters.fetch_sub(1);
  return got;
}

}  // namespace

std::int32_t selectSampleQueue(std::int32_t capacity) {
  if (capacity < 0 || capacity > ZRK_QUEUE_MAX_SAMPLES) return ZRK_CMD_DEVICE_ERROR;
  zrk::SampleQueue *fresh = allocateQueue(capacity ? static_cast<std::uint32_t>(capacity) : DEFAULT_CAPACITY);
  if (!fresh) return ZRK_CMD_DEVICE_ERROR;
  zrk::SampleQueue *old = activeQueue.exchange(fresh);
  g.queueMode.store(true);
  if (old) {
    // A thread inside the old queue leaves within a push or a pop; should
    // one not, the queue is left alone rather than freed under it.
    if (waitUntil([] { return queueUsers.load() == 0; }, 1000)) {
      fresh->dropped.fetch_add(zrk::takeDropped(*old));
      freeQueue(old);
    }
  }
  return ZRK_OK;
}

namespace {

// Queues the samples of one read; what does not fit is counted as lost.
// Wakes a waiting READSAMPLES.
void queueSamples(const zrk::Sample *samples, std::size_t n, std::uint32_t, void *) {
  {
    QueueUse use;
    if (!use.queue) return;
    zrk::pushSamples(*use.queue, samples, n);
  }
  std::atomic_thread_fence(std::memory_order_seq_cst);
  if (waiters.load() > 0) wakeWaiters();
}

// The run's reader thread; device changes are followed as device_watch.h
// tells (on Windows by an event thread of the run).
BackgroundTask *reader = nullptr;

void readerBody(BackgroundTask &task) { readDevice1UntilStopped(task, SampleSink{queueSamples, nullptr}); }

}  // namespace

bool startQueueSink() {
  startQueueDeviceWatch();
  reader = newBackground("stream reader");
  if (!reader) {
    TRACE("the stream reader could not be started");
    return false;
  }
  startBackground(*reader, readerBody);
  return true;
}

void endQueueSink() {
  retireBackground(reader);
  reader = nullptr;
  endQueueDeviceWatch();
}

void wakeQueueSink() {
  if (reader) wakeBackground(*reader);
}

std::int32_t readQueuedSamples(std::int32_t *channels, float *values, std::int32_t max, std::int32_t timeoutMs) {
  if (!channels || !values || max < 1 || !activeQueue.load()) return ZRK_CMD_DEVICE_ERROR;
  readCalls.fetch_add(1);
  std::size_t got = 0;
  // One consumer at a time keeps the queue's single-consumer contract.
  if (!consumerBusy.exchange(true)) {
    const auto limit = static_cast<std::size_t>(max);
    got = popOnce(channels, values, limit);
    if (!got && timeoutMs > 0 && !stopping.load()) got = waitAndPop(channels, values, limit, timeoutMs);
    consumerBusy.store(false);
  }
  readCalls.fetch_sub(1);
  return static_cast<std::int32_t>(got);
}

std::uint64_t takeLostSamples() {
  QueueUse use;
  return use.queue ? zrk::takeDropped(*use.queue) : 0;
}

void endQueueWaits() {
  closeCount.fetch_add(1);
  wakeWaiters();
}

void stopQueueDelivery() {
  stopping.store(true);
  wakeWaiters();
}

bool releaseSampleQueue(unsigned timeoutMs) {
  zrk::SampleQueue *queue = activeQueue.exchange(nullptr);
  if (!waitUntil([] { return queueUsers.load() == 0 && readCalls.load() == 0; }, timeoutMs)) {
    // Still read: it stays, for a later call to free.
    if (queue) activeQueue.store(queue);
    return false;
  }
  if (queue) freeQueue(queue);
  return true;
}
