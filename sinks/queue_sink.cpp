#include "sinks/queue_sink.h"

#include <algorithm>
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
// Markers that wait for their device's frames (under the producer lock,
// below), and how often a waiting reader looks whether that device fell
// silent.
std::atomic<std::size_t> markersWaiting{0};
constexpr std::uint64_t MARKER_LOOK_MS = 50;

// READSAMPLES calls inside the driver, and whether one holds the
// consumer's side of the queue.
std::atomic<std::int32_t> readCalls{0};
std::atomic<bool> consumerBusy{false};

// Entry times are kept from a minute before the queue was set up: a frame
// cannot have been sent much before its run began.
constexpr double EPOCH_MARGIN_SECONDS = 60.0;

zrk::SampleQueue *allocateQueue(std::uint32_t capacity) {
  const std::size_t slots = zrk::queueSlots(capacity);
  if (slots > (SIZE_MAX - sizeof(zrk::SampleQueue)) / sizeof(zrk::QueueEntry)) return nullptr;
  const std::size_t bytes = sizeof(zrk::SampleQueue) + slots * sizeof(zrk::QueueEntry);
  // Whole pages, zeroed, and backed by memory only where the ring has
  // reached: a default queue of 8 MiB costs little until it fills.
  void *memory = allocatePages(bytes);
  if (!memory) return nullptr;
  auto *queue = new (memory) zrk::SampleQueue;
  zrk::initQueue(*queue, reinterpret_cast<zrk::QueueEntry *>(queue + 1), capacity,
                 monotonicSeconds() - EPOCH_MARGIN_SECONDS);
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
  const std::size_t bytes = sizeof(zrk::SampleQueue) + queue->slotCount * sizeof(zrk::QueueEntry);
  queue->~SampleQueue();
  freePages(queue, bytes);
}

void wakeWaiters() {
  wakeCount.fetch_add(1);
  wakeAddressAll(&wakeCount);
}

// Where a read puts what it takes out of the queue: READSAMPLES' two
// arrays (device 1's samples alone), or READBLOCK's five.
struct PopTarget {
  std::int32_t *devices;
  std::int32_t *channels;
  float *values;
  std::int64_t *counts;
  double *times;
  bool samplesOfDevice1Only;
};

void flushStaleMarkers(zrk::SampleQueue &queue);

// A marker's code is a 32-bit integer of the host's, kept as its bits.
std::int64_t entryArgument(const zrk::StreamEntry &e) {
  if (e.channel == 0 && e.value == static_cast<float>(ZRK_EVENT_MARKER))
    return static_cast<std::int32_t>(static_cast<std::uint32_t>(e.count));
  return static_cast<std::int64_t>(e.count);
}

std::size_t popOnce(const PopTarget &to, std::size_t max) {
  QueueUse use;
  if (!use.queue) return 0;
  flushStaleMarkers(*use.queue);
  std::size_t i = 0;
  return zrk::popEntries(*use.queue, max, [&](const zrk::StreamEntry &e) {
    if (to.samplesOfDevice1Only && (e.device != 1 || e.channel == 0)) return false;
    if (to.devices) to.devices[i] = e.device;
    to.channels[i] = e.channel;
    to.values[i] = e.value;
    if (to.counts) to.counts[i] = entryArgument(e);
    if (to.times) to.times[i] = e.time;
    ++i;
    return true;
  });
}

// Waits for the first entry. A wake-up between the look at wakeCount and
// the sleep makes the sleep return at once, as the value it expects has
// changed; the reader sees this thread in `waiters` whenever this thread
// could miss its samples (the fences order each side's store before its
// look at the other's).
std::size_t waitAndPop(const PopTarget &to, std::size_t max, std::int32_t timeoutMs) {
  const std::uint32_t epoch = closeCount.load();
  const std::uint64_t deadline = monotonicMs() + static_cast<std::uint64_t>(timeoutMs);
  waiters.fetch_add(1);
  std::atomic_thread_fence(std::memory_order_seq_cst);
  std::size_t got = 0;
  for (;;) {
    std::uint32_t seen = wakeCount.load();
    got = popOnce(to, max);
    if (got || stopping.load() || closeCount.load() != epoch) break;
    const std::uint64_t now = monotonicMs();
    if (now >= deadline) break;
    // Markers that wait for their device's frames are looked at again
    // when it stays silent.
    std::uint64_t ms = deadline - now;
    if (markersWaiting.load()) ms = std::min<std::uint64_t>(ms, MARKER_LOOK_MS);
    waitOnAddress(&wakeCount, &seen, sizeof seen, static_cast<std::uint32_t>(ms));
  }
  waiters.fetch_sub(1);
  return got;
}

// One consumer at a time keeps the queue's single-consumer contract; a
// second reader takes nothing and returns 0 at once.
std::int32_t readEntries(const PopTarget &to, std::int32_t max, std::int32_t timeoutMs) {
  if (!to.channels || !to.values || max < 1 || !activeQueue.load()) return ZRK_CMD_DEVICE_ERROR;
  readCalls.fetch_add(1);
  std::size_t got = 0;
  if (!consumerBusy.exchange(true)) {
    const auto limit = static_cast<std::size_t>(max);
    got = popOnce(to, limit);
    if (!got && timeoutMs > 0 && !stopping.load()) got = waitAndPop(to, limit, timeoutMs);
    consumerBusy.store(false);
  }
  readCalls.fetch_sub(1);
  return static_cast<std::int32_t>(got);
}

// ---------------------------------------------------------------- the producers

// The reader queues its reads, and the run's other threads and the host
// their events (markers, device changes). Each push is made under this
// lock, held for one read's entries at most, so the ring still has one
// producer at a time.
std::atomic<bool> producing{false};

struct ProducerLock {
  ProducerLock() {
    while (producing.exchange(true, std::memory_order_acquire)) sleepMs(0);
  }
  ~ProducerLock() { producing.store(false, std::memory_order_release); }
  ProducerLock(const ProducerLock &) = delete;
  ProducerLock &operator=(const ProducerLock &) = delete;
};

// Under the producer lock: events that found the queue full, in order,
// queued before anything else once room is made; frames a full queue
// dropped, per device, reported as one gap event each; the host's markers
// not yet placed.
constexpr std::size_t MAX_PENDING = 256;
zrk::StreamEntry pendingEvents[MAX_PENDING];
std::size_t pendingEventCount = 0;
struct Gap {
  std::uint64_t frames;
  double time;  // of the first frame dropped
};
Gap gaps[MAX_DEVICES + 1];
zrk::StreamEntry pendingMarkers[MAX_PENDING];
std::size_t pendingMarkerCount = 0;
// The device whose times place the markers, and when a read of it was
// last queued (seconds; 0: none in this run).
int markerDevice = 0;
double markerDeviceSeenAt = 0.0;

// A marker waits for the frames around it while its device has sent within
// this time: a device that stopped sending would hold it forever.
constexpr double MARKER_WAIT_SECONDS = 0.25;

bool pushOne(zrk::SampleQueue &queue, const zrk::StreamEntry &entry) { return zrk::pushEntries(queue, &entry, 1) == 1; }

void takePendingMarkers(std::size_t n) {
  std::copy(pendingMarkers + n, pendingMarkers + pendingMarkerCount, pendingMarkers);
  pendingMarkerCount -= n;
  markersWaiting.store(pendingMarkerCount);
}

// Events first, then gaps, then markers that waited too long: everything
// that happened before the frames about to be queued.
void flushPending(zrk::SampleQueue &queue, double now) {
  std::size_t done = 0;
  while (done < pendingEventCount && zrk::queueRoom(queue)) pushOne(queue, pendingEvents[done++]);
  std::copy(pendingEvents + done, pendingEvents + pendingEventCount, pendingEvents);
  pendingEventCount -= done;
  if (pendingEventCount) return;
  for (int device = 0; device <= MAX_DEVICES; ++device) {
    Gap &gap = gaps[device];
    if (!gap.frames || !zrk::queueRoom(queue)) continue;
    pushOne(queue, {device, 0, static_cast<float>(ZRK_EVENT_GAP), gap.frames, gap.time});
    gap = {};
  }
  if (now - markerDeviceSeenAt < MARKER_WAIT_SECONDS) return;
  done = 0;
  while (done < pendingMarkerCount && zrk::queueRoom(queue)) pushOne(queue, pendingMarkers[done++]);
  takePendingMarkers(done);
}

void noteEvent(zrk::SampleQueue &queue, const zrk::StreamEntry &event) {
  flushPending(queue, event.time);
  if (!pendingEventCount && pushOne(queue, event)) return;
  // A queue full of events that nobody reads keeps the oldest.
  if (pendingEventCount < MAX_PENDING) pendingEvents[pendingEventCount++] = event;
}

// Frames [from, to) of a read; what a full queue drops is remembered as
// its device's gap.
void pushFrames(zrk::SampleQueue &queue, const ReadFrames &read, std::size_t from, std::size_t to) {
  static zrk::StreamEntry entries[STREAM_POLL_MAX_SAMPLES];
  for (std::size_t i = from; i < to; ++i)
    entries[i - from] = {read.device, read.samples[i].channel, read.samples[i].value, read.firstCount + i,
                         frameTime(read, i)};
  const std::size_t queued = zrk::pushEntries(queue, entries, to - from);
  if (queued == to - from) return;
  Gap &gap = gaps[read.device];
  if (!gap.frames) gap.time = entries[queued].time;
  gap.frames += to - from - queued;
}

// A marker lies between the frames of the marker device timed before it
// and those timed after; a gap that is still to be reported comes first.
void queueRead(zrk::SampleQueue &queue, const ReadFrames &read) {
  const double now = monotonicSeconds();
  flushPending(queue, now);
  std::size_t next = 0;
  if (read.device == markerDevice) {
    markerDeviceSeenAt = now;
    std::size_t placed = 0;
    while (placed < pendingMarkerCount) {
      const double at = pendingMarkers[placed].time;
      std::size_t split = next;
      while (split < read.n && frameTime(read, split) <= at) ++split;
      if (split == read.n) break;
      pushFrames(queue, read, next, split);
      next = split;
      if (!pushOne(queue, pendingMarkers[placed])) break;
      ++placed;
    }
    takePendingMarkers(placed);
  }
  pushFrames(queue, read, next, read.n);
}

// A reader of the queue puts markers whose device went silent in place.
void flushStaleMarkers(zrk::SampleQueue &queue) {
  if (!markersWaiting.load()) return;
  ProducerLock producer;
  flushPending(queue, monotonicSeconds());
}

void wakeIfWaited() {
  std::atomic_thread_fence(std::memory_order_seq_cst);
  if (waiters.load() > 0) wakeWaiters();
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
// Wakes a waiting reader.
void queueSamples(const ReadFrames &read, void *) {
  {
    QueueUse use;
    if (!use.queue) return;
    ProducerLock producer;
    queueRead(*use.queue, read);
  }
  wakeIfWaited();
}

void queueReaderEvent(const zrk::StreamEntry &event, void *) { queueStreamEvent(event); }

// The run's reader thread (g.run.reader); device changes are followed as
// device_watch.h tells (on Windows by an event thread of the run). It reads
// every whole frame that waits: a command's reply still coming in is
// guarded by the exchange's turn on the queue.

void readerBody(BackgroundTask &task) {
  SampleSink sink{queueSamples, nullptr, queueReaderEvent, 6u};
  readStreamUntilStopped(task, sink);
}

}  // namespace

bool startQueueSink() {
  {
    ProducerLock producer;
    markerDevice = streamedLink().device;
    markerDeviceSeenAt = 0.0;
  }
  startQueueDeviceWatch();
  BackgroundTask *reader = g.run.reader = newBackground("stream reader");
  if (!reader) {
    TRACE("the stream reader could not be started");
    return false;
  }
  startBackground(*reader, readerBody);
  return true;
}

void endQueueSink() {
  retireBackground(g.run.reader);
  g.run.reader = nullptr;
  endQueueDeviceWatch();
}

void wakeQueueSink() {
  if (g.run.reader) wakeBackground(*g.run.reader);
}

std::int32_t readQueuedSamples(std::int32_t *channels, float *values, std::int32_t max, std::int32_t timeoutMs) {
  return readEntries({nullptr, channels, values, nullptr, nullptr, true}, max, timeoutMs);
}

std::int32_t readQueuedBlock(std::int32_t *devices, std::int32_t *channels, float *values, std::int64_t *counts,
                             double *times, std::int32_t max, std::int32_t timeoutMs) {
  return readEntries({devices, channels, values, counts, times, false}, max, timeoutMs);
}

void queueStreamEvent(const zrk::StreamEntry &event) {
  {
    QueueUse use;
    if (!use.queue) return;
    ProducerLock producer;
    noteEvent(*use.queue, event);
  }
  wakeIfWaited();
}

// The marker is timed under the producer lock, so markers from several
// threads lie in the order of their times. It waits for the marker
// device's frames around it while that device is being read.
std::int32_t insertMarker(std::int32_t code) {
  {
    QueueUse use;
    if (!use.queue) return ZRK_CMD_DEVICE_ERROR;
    ProducerLock producer;
    const double now = monotonicSeconds();
    const zrk::StreamEntry marker{0, 0, static_cast<float>(ZRK_EVENT_MARKER),
                                  static_cast<std::uint32_t>(code), now};
    const bool placed = runDelivers(g.run) && g.run.mode.load() == DELIVER_QUEUE &&
                        now - markerDeviceSeenAt < MARKER_WAIT_SECONDS;
    if (placed && pendingMarkerCount < MAX_PENDING) {
      pendingMarkers[pendingMarkerCount++] = marker;
      markersWaiting.store(pendingMarkerCount);
    } else {
      noteEvent(*use.queue, marker);
    }
  }
  wakeIfWaited();
  return ZRK_OK;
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
