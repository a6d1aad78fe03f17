// Portable single-producer single-consumer queue of the stream's entries,
// the store behind the queue delivery mode. The run's reader is the one
// producer (it also queues the events others hand it, see
// sinks/queue_sink.cpp) and the host's READSAMPLES or READBLOCK caller the
// one consumer; neither waits for the other, and nothing is allocated per
// entry: the slots are handed in once, when the queue is set up.
//
// An entry is a sample (channel 1..8) or an event (channel 0) of one
// device, with its frame count and its time, packed into 16 bytes so that
// a queue of a million entries stays at 16 MiB.
//
// A full queue never blocks the producer and never overwrites an unread
// entry: what does not fit is dropped (the newest) and counted.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace zrk {

struct Sample {
  std::int32_t channel;  // 1..8
  float value;           // calibrated
};

// One entry as it lies in the queue:
//   value      the sample's value, or an event's kind
//   countLow   the low 32 bits of the frame count (an event's argument)
//   packed     bits 0-3 the channel (0: an event), 4-6 the device (0-4),
//              7-15 the count's bits 32-40, 16-63 the time in ticks of
//              TIME_TICK_SECONDS after the queue's epoch
struct QueueEntry {
  float value;
  std::uint32_t countLow;
  std::uint64_t packed;
};
static_assert(sizeof(QueueEntry) == 16, "an entry stays at 16 bytes");

// 100 ns ticks in 48 bits: 325 days after the epoch, far finer than any
// time the stream can be timed to.
constexpr double TIME_TICK_SECONDS = 1e-7;
constexpr std::uint64_t MAX_TIME_TICKS = (std::uint64_t{1} << 48) - 1;
// Counts (and event arguments) keep 41 bits: 4.5 years at the line rate.
constexpr std::uint64_t MAX_ENTRY_COUNT = (std::uint64_t{1} << 41) - 1;

// An entry unpacked: what the reader hands to the queue and READBLOCK
// hands to the host.
struct StreamEntry {
  std::int32_t device;   // 1..4, 0 for a host's marker
  std::int32_t channel;  // 1..8, 0 for an event
  float value;           // the sample, or the event's kind
  std::uint64_t count;   // the frame's number, or the event's argument
  double time;           // seconds on the driver's clock
};

// Times before the epoch are kept as the epoch, counts beyond 41 bits as
// the largest.
QueueEntry packEntry(const StreamEntry &entry, double epoch);
StreamEntry unpackEntry(const QueueEntry &entry, double epoch);

// The ring keeps one slot free to tell full from empty, so a queue that
// holds exactly `capacity` entries needs capacity + 1 slots.
struct SampleQueue {
  QueueEntry *slots = nullptr;
  std::uint32_t slotCount = 0;
  // The time that tick 0 stands for.
  double epoch = 0.0;
  // Each index is written by one side only; apart, so that the two sides
  // do not share a cache line.
  alignas(64) std::atomic<std::uint32_t> head{0};  // next slot to read, the consumer's
  alignas(64) std::atomic<std::uint32_t> tail{0};  // next slot to write, the producer's
  alignas(64) std::atomic<std::uint64_t> dropped{0};
};

constexpr std::uint32_t MAX_QUEUE_CAPACITY = 0x7FFFFFFF;

// Slots needed for `capacity` entries (1..MAX_QUEUE_CAPACITY).
constexpr std::size_t queueSlots(std::uint32_t capacity) { return static_cast<std::size_t>(capacity) + 1; }

// Empties the queue over queueSlots(capacity) slots, timing from `epoch`.
// Neither side may be using the queue meanwhile.
void initQueue(SampleQueue &queue, QueueEntry *slots, std::uint32_t capacity, double epoch);

// Producer: room for how many entries now.
std::size_t queueRoom(const SampleQueue &queue);

// Producer: queues entries in order while they fit and drops the rest,
// adding them to the dropped count. Returns how many were queued.
std::size_t pushEntries(SampleQueue &queue, const StreamEntry *entries, std::size_t n);

// Consumer: visits the oldest entries in order and takes them out of the
// queue, until `max` of them were counted by `take` (which returns whether
// the entry counted: READSAMPLES passes over what it cannot express) or
// the queue is empty. Returns how many counted.
template <class Take>
std::size_t popEntries(SampleQueue &queue, std::size_t max, Take &&take);

// Entries waiting, as either side sees it at the moment.
std::size_t queuedEntries(const SampleQueue &queue);

// Entries dropped since the previous call; the count starts again at 0.
std::uint64_t takeDropped(SampleQueue &queue);

// --- implementation ---

// The acquire load of tail pairs with the producer's release store: the
// slots up to tail are written before the consumer reads them; the release
// store of head gives them back only once they are read.
template <class Take>
std::size_t popEntries(SampleQueue &queue, std::size_t max, Take &&take) {
  if (queue.slotCount == 0) return 0;
  std::uint32_t index = queue.head.load(std::memory_order_relaxed);
  const std::uint32_t tail = queue.tail.load(std::memory_order_acquire);
  std::size_t counted = 0;
  while (counted < max && index != tail) {
    if (take(unpackEntry(queue.slots[index], queue.epoch))) ++counted;
    if (++index == queue.slotCount) index = 0;
  }
  queue.head.store(index, std::memory_order_release);
  return counted;
}

}  // namespace zrk
