/*
 * Packs stream entries into 16-byte ring slots and tracks how many are waiting, free or dropped.
 * pushEntries sizes a batch with queueRoom, packs it and then publishes it by moving tail;
 * popEntries unpacks from head. initQueue has to come first: while slotCount is 0, pushing,
 * popping and both counts return 0.
 */
#include "stream/sample_queue.h"

#include <algorithm>
#include <cmath>

namespace zrk {

namespace {

std::uint32_t advance(const SampleQueue &queue, std::uint32_t index, std::size_t n) {
  return static_cast<std::uint32_t>((index + n) % queue.slotCount);
}

// Adding slotCount before subtracting head keeps the difference from going negative once tail has
// wrapped: with 5 slots, head 4 and tail 1, (1 + 5 - 4) % 5 gives 2.
std::size_t used(const SampleQueue &queue, std::uint32_t head, std::uint32_t tail) {
  return (static_cast<std::size_t>(tail) + queue.slotCount - head) % queue.slotCount;
}

std::uint64_t timeTicks(double time, double epoch) {
  const double ticks = std::round((time - epoch) / TIME_TICK_SECONDS);
  // Also NaN, which compares false.
  if (!(ticks > 0.0)) return 0;
  // The clamp comes before the cast, since converting an out-of-range double to an integer is
  // undefined, and ticks past 48 bits would lose their top bits in packEntry's shift.
  return ticks >= static_cast<double>(MAX_TIME_TICKS) ? MAX_TIME_TICKS : static_cast<std::uint64_t>(ticks);
}

}  // namespace

QueueEntry packEntry(const StreamEntry &entry, double epoch) {
  const std::uint64_t count = std::min(entry.count, MAX_ENTRY_COUNT);
  // Channel 3, device 2, count 2^32 + 5 and tick 10 pack to 3 + 32 + 128 + 655360 = 655523, with 5
  // in countLow.
  const std::uint64_t packed = (static_cast<std::uint64_t>(entry.channel) & 0xF) |
                               (static_cast<std::uint64_t>(entry.device) & 0x7) << 4 | (count >> 32) << 7 |
                               timeTicks(entry.time, epoch) << 16;
  return {entry.value, static_cast<std::uint32_t>(count), packed};
}

StreamEntry unpackEntry(const QueueEntry &entry, double epoch) {
  StreamEntry out;
  out.channel = static_cast<std::int32_t>(entry.packed & 0xF);
  out.device = static_cast<std::int32_t>(entry.packed >> 4 & 0x7);
  out.count = (entry.packed >> 7 & 0x1FF) << 32 | entry.countLow;
  out.value = entry.value;
  out.time = epoch + static_cast<double>(entry.packed >> 16) * TIME_TICK_SECONDS;
  return out;
}

void initQueue(SampleQueue &queue, QueueEntry *slots, std::uint32_t capacity, double epoch) {
  queue.slots = slots;
  queue.slotCount = static_cast<std::uint32_t>(queueSlots(capacity));
  queue.epoch = epoch;
  queue.head.store(0);
  queue.tail.store(0);
  queue.dropped.store(0);
}

std::size_t queueRoom(const SampleQueue &queue) {
  if (queue.slotCount == 0) return 0;
  return queue.slotCount - 1 -
         used(queue, queue.head.load(std::memory_order_acquire), queue.tail.load(std::memory_order_relaxed));
}

// The acquire load of head pairs with the consumer's release store: the
// consumer has finished reading the slots it gave back before they are
// written again.
std::size_t pushEntries(SampleQueue &queue, const StreamEntry *entries, std::size_t n) {
  if (queue.slotCount == 0) return 0;
  const std::uint32_t tail = queue.tail.load(std::memory_order_relaxed);
  const std::size_t take = std::min(n, queueRoom(queue));
  std::uint32_t index = tail;
  for (std::size_t i = 0; i < take; ++i) {
    queue.slots[index] = packEntry(entries[i], queue.epoch);
    if (++index == queue.slotCount) index = 0;
  }
  // Tail moves once, after the whole batch is written, so the consumer never sees a slot still
  // being filled.
  queue.tail.store(advance(queue, tail, take), std::memory_order_release);
  if (take < n) queue.dropped.fetch_add(n - take, std::memory_order_relaxed);
  return take;
}

std::size_t queuedEntries(const SampleQueue &queue) {
  if (queue.slotCount == 0) return 0;
  return used(queue, queue.head.load(std::memory_order_acquire), queue.tail.load(std::memory_order_acquire));
}

// One atomic exchange, so a drop counted meanwhile lands in this result or the next.
std::uint64_t takeDropped(SampleQueue &queue) { return queue.dropped.exchange(0); }

}  // namespace zrk
