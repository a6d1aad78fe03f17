// Portable single-producer single-consumer queue of calibrated samples,
// the store behind the queue delivery mode. The stream reader is the one
// producer and the host's READSAMPLES caller the one consumer; neither
// takes a lock or waits for the other, and nothing is allocated per
// sample: the slots are handed in once, when the queue is set up.
//
// A full queue never blocks the producer and never overwrites an unread
// sample: what does not fit is dropped (the newest samples) and counted.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>

namespace zrk {

struct Sample {
  std::int32_t channel;  // 1..8
  float value;           // calibrated
};

// The ring keeps one slot free to tell full from empty, so a queue that
// holds exactly `capacity` samples needs capacity + 1 slots.
struct SampleQueue {
  Sample *slots = nullptr;
  std::uint32_t slotCount = 0;
  // Each index is written by one side only; apart, so that the two sides
  // do not share a cache line.
  alignas(64) std::atomic<std::uint32_t> head{0};  // next slot to read, the consumer's
  alignas(64) std::atomic<std::uint32_t> tail{0};  // next slot to write, the producer's
  alignas(64) std::atomic<std::uint64_t> dropped{0};
};

constexpr std::uint32_t MAX_QUEUE_CAPACITY = 0x7FFFFFFF;

// Slots needed for `capacity` samples (1..MAX_QUEUE_CAPACITY).
constexpr std::size_t queueSlots(std::uint32_t capacity) { return static_cast<std::size_t>(capacity) + 1; }

// Empties the queue over queueSlots(capacity) slots. Neither side may be
// using the queue meanwhile.
void initQueue(SampleQueue &queue, Sample *slots, std::uint32_t capacity);

// Producer: queues samples in order while they fit and drops the rest,
// adding them to the dropped count. Returns how many were queued.
std::size_t pushSamples(SampleQueue &queue, const Sample *samples, std::size_t n);

// Consumer: moves up to max of the oldest samples out, in order, into the
// two arrays. Returns how many.
std::size_t popSamples(SampleQueue &queue, std::int32_t *channels, float *values, std::size_t max);

// Samples waiting, as either side sees it at the moment.
std::size_t queuedSamples(const SampleQueue &queue);

// Samples dropped since the previous call; the count starts again at 0.
std::uint64_t takeDropped(SampleQueue &queue);

}  // namespace zrk
