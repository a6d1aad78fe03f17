#include "stream/sample_queue.h"

#include <algorithm>
#include <cstring>

namespace zrk {

namespace {

std::uint32_t advance(const SampleQueue &queue, std::uint32_t index, std::size_t n) {
  return static_cast<std::uint32_t>((index + n) % queue.slotCount);
}

std::size_t used(const SampleQueue &queue, std::uint32_t head, std::uint32_t tail) {
  return (static_cast<std::size_t>(tail) + queue.slotCount - head) % queue.slotCount;
}

}  // namespace

void initQueue(SampleQueue &queue, Sample *slots, std::uint32_t capacity) {
  queue.slots = slots;
  queue.slotCount = static_cast<std::uint32_t>(queueSlots(capacity));
  queue.head.store(0);
  queue.tail.store(0);
  queue.dropped.store(0);
}

// The acquire load of head pairs with the consumer's release store: the
// consumer has finished reading the slots it gave back before they are
// written again.
std::size_t pushSamples(SampleQueue &queue, const Sample *samples, std::size_t n) {
  if (queue.slotCount == 0) return 0;
  const std::uint32_t tail = queue.tail.load(std::memory_order_relaxed);
  const std::uint32_t head = queue.head.load(std::memory_order_acquire);
  const std::size_t room = queue.slotCount - 1 - used(queue, head, tail);
  const std::size_t take = std::min(n, room);
  const std::size_t first = std::min<std::size_t>(take, queue.slotCount - tail);
  if (first) std::memcpy(queue.slots + tail, samples, first * sizeof(Sample));
  if (take > first) std::memcpy(queue.slots, samples + first, (take - first) * sizeof(Sample));
  queue.tail.store(advance(queue, tail, take), std::memory_order_release);
  if (take < n) queue.dropped.fetch_add(n - take, std::memory_order_relaxed);
  return take;
}

// The acquire load of tail pairs with the producer's release store: the
// slots up to tail are written before the consumer reads them.
std::size_t popSamples(SampleQueue &queue, std::int32_t *channels, float *values, std::size_t max) {
  if (queue.slotCount == 0) return 0;
  const std::uint32_t head = queue.head.load(std::memory_order_relaxed);
  const std::uint32_t tail = queue.tail.load(std::memory_order_acquire);
  const std::size_t take = std::min(max, used(queue, head, tail));
  std::uint32_t index = head;
  for (std::size_t i = 0; i < take; ++i) {
    channels[i] = queue.slots[index].channel;
    values[i] = queue.slots[index].value;
    if (++index == queue.slotCount) index = 0;
  }
  queue.head.store(index, std::memory_order_release);
  return take;
}

std::size_t queuedSamples(const SampleQueue &queue) {
  if (queue.slotCount == 0) return 0;
  return used(queue, queue.head.load(std::memory_order_acquire), queue.tail.load(std::memory_order_acquire));
}

std::uint64_t takeDropped(SampleQueue &queue) { return queue.dropped.exchange(0); }

}  // namespace zrk
