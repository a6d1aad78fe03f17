// Throughput of the stream decoder on one reader-sized read, for
// information: a frame costs a few nanoseconds, against tens to hundreds of
// microseconds for the message that carries each sample to the host.
//
// The read is the largest the reader makes (65532 bytes, 10922 frames):
// eight channels cycling, values like a device's (small floats with varied
// mantissas, so the top bits that travel in byte 0 are a mix of 0 and 1).
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <vector>

#include "stream/decoder.h"

namespace {

constexpr std::size_t READ_BYTES = 65532;

std::vector<std::uint8_t> makeStream(std::size_t bytes) {
  std::vector<std::uint8_t> out(bytes);
  std::mt19937 rng(7);
  std::uniform_real_distribution<float> value(-10.0f, 10.0f);
  for (std::size_t p = 0; p + zrk::FRAME_BYTES <= bytes; p += zrk::FRAME_BYTES) {
    const float v = value(rng);
    std::uint32_t bits;
    std::memcpy(&bits, &v, sizeof bits);
    const unsigned channel = static_cast<unsigned>(p / zrk::FRAME_BYTES % 8);
    std::uint8_t head = static_cast<std::uint8_t>(0x80 | channel << 4);
    for (unsigned k = 0; k < 4; ++k) {
      const std::uint8_t b = static_cast<std::uint8_t>(bits >> (8 * k));
      head = static_cast<std::uint8_t>(head | (b >> 7) << (3 - k));
      out[p + 1 + k] = b & 0x7F;
    }
    out[p] = head;
    out[p + 5] = 0;
  }
  return out;
}

const std::vector<std::uint8_t> &stream() {
  static const std::vector<std::uint8_t> bytes = makeStream(READ_BYTES);
  return bytes;
}

void report(benchmark::State &state, std::size_t bytes) {
  const auto iterations = static_cast<std::int64_t>(state.iterations());
  state.SetBytesProcessed(iterations * static_cast<std::int64_t>(bytes));
  state.SetItemsProcessed(iterations * static_cast<std::int64_t>(bytes / zrk::FRAME_BYTES));
}

void BM_DecodeFrames(benchmark::State &state) {
  const auto &in = stream();
  std::vector<zrk::RawSample> out(zrk::maxSamples(in.size()));
  std::size_t found = 0;
  for (auto _ : state) {
    found = zrk::decodeFrames(in.data(), in.size(), out.data());
    benchmark::DoNotOptimize(out.data());
    benchmark::ClobberMemory();
  }
  if (found != in.size() / zrk::FRAME_BYTES) state.SkipWithError("decoder lost frames");
  report(state, in.size());
}

// The reader's path without the send: decode, then scale each sample with
// the calibration and hand it to a sink (here a per-channel sum, so that
// nothing of the work can be left out).
void BM_ReadPath(benchmark::State &state) {
  const auto &in = stream();
  std::vector<zrk::RawSample> out(zrk::maxSamples(in.size()));
  float sink[9] = {};
  volatile float gain = 2.0f, offset = 0.5f;
  for (auto _ : state) {
    const std::size_t found = zrk::decodeFrames(in.data(), in.size(), out.data());
    const float g = gain, o = offset;
    for (std::size_t i = 0; i < found; ++i) sink[out[i].channel] += zrk::scaleSample(out[i].raw, g, o);
    benchmark::DoNotOptimize(sink);
  }
  report(state, in.size());
}

}  // namespace

BENCHMARK(BM_DecodeFrames);
BENCHMARK(BM_ReadPath);

BENCHMARK_MAIN();
