// Stream frame decoding and calibration scaling of stream/decoder.h.
#include "stream/decoder.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace {

using Bytes = std::vector<std::uint8_t>;

std::uint32_t bits(float f) { return std::bit_cast<std::uint32_t>(f); }
float fromBits(std::uint32_t b) { return std::bit_cast<float>(b); }

// Samples are compared by channel and float bit pattern, so NaN payloads
// and the sign of zero count.
struct Sample {
  std::int32_t channel;
  std::uint32_t bits;
  bool operator==(const Sample &) const = default;
};

void PrintTo(const Sample &s, std::ostream *os) {
  char buf[48];
  std::snprintf(buf, sizeof buf, "{ch %d, %08X}", static_cast<int>(s.channel), static_cast<unsigned>(s.bits));
  *os << buf;
}

// Input and output both sit in buffers of exactly the promised size, so
// ASan catches a read past n or a write past maxSamples(n).
std::vector<Sample> decode(const Bytes &bytes) {
  const Bytes input(bytes);
  std::vector<zrk::RawSample> out(zrk::maxSamples(input.size()));
  const std::size_t count = zrk::decodeFrames(input.empty() ? nullptr : input.data(), input.size(), out.data());
  EXPECT_LE(count, out.size());
  std::vector<Sample> samples;
  for (std::size_t i = 0; i < count && i < out.size(); ++i) samples.push_back({out[i].channel, bits(out[i].raw)});
  return samples;
}

// The device's framing, written independently of the decoder: the top bit
// of each float byte moves into byte 0 (bit 3 for the least significant
// byte), the data bytes keep bits 6..0.
void encode(Bytes &into, std::int32_t channel, std::uint32_t valueBits, std::uint8_t pad = 0) {
  std::uint8_t head = static_cast<std::uint8_t>(0x80 | ((channel - 1) << 4));
  std::uint8_t data[4];
  for (int k = 0; k < 4; ++k) {
    const std::uint8_t b = static_cast<std::uint8_t>(valueBits >> (8 * k));
    if (b & 0x80) head |= static_cast<std::uint8_t>(1u << (3 - k));
    data[k] = b & 0x7F;
  }
  into.push_back(head);
  into.insert(into.end(), data, data + 4);
  into.push_back(pad);
}

Bytes cat(std::initializer_list<Bytes> parts) {
  Bytes all;
  for (const Bytes &p : parts) all.insert(all.end(), p.begin(), p.end());
  return all;
}

const Bytes kCh8 = {0xF6, 0x79, 0x69, 0x76, 0x42, 0x00};  // channel 8, 123.456
const Bytes kCh1 = {0x83, 0x00, 0x00, 0x00, 0x3F, 0x00};  // channel 1, -1.0
const Bytes kCh3 = {0xA2, 0x00, 0x00, 0x40, 0x3F, 0x00};  // channel 3, 1.5
const Sample sCh8 = {8, 0x42F6E979};
const Sample sCh1 = {1, bits(-1.0f)};
const Sample sCh3 = {3, bits(1.5f)};

TEST(DecodeFrames, KnownFramesAndResync) {
  struct Case {
    const char *name;
    Bytes bytes;
    std::vector<Sample> expected;
  };
  const Bytes zeros7(7, 0x00);
  const Case cases[] = {
      {"channel 8", kCh8, {sCh8}},
      {"channel 1", kCh1, {sCh1}},
      {"channel 3", kCh3, {sCh3}},
      {"empty", {}, {}},
      {"five bytes", {0x83, 0x00, 0x00, 0x00, 0x3F}, {}},
      {"one start byte", {0x83}, {}},
      {"start byte last", {0x00, 0x00, 0x00, 0x00, 0x00, 0x83}, {}},
      {"no start bit anywhere", {0x00, 0x3F, 0x7F, 0x01, 0x02, 0x03, 0x04, 0x05, 0x7F}, {}},
      {"leading and trailing partial frames", cat({{0x00, 0x3F, 0x00}, kCh1, kCh8, {0xA2, 0x00}}), {sCh1, sCh8}},
      // The frame lost its first bytes; the data byte with bit 7 is the
      // next frame's start.
      {"cut frame then whole ones", cat({{0xA2, 0x00}, kCh1, kCh8}), {sCh1, sCh8}},
      // The padding byte is not a data byte: bit 7 there breaks nothing.
      {"padding with bit 7", cat({{0x83, 0x00, 0x00, 0x00, 0x3F, 0xFF}, kCh8}), {sCh1, sCh8}},
      {"broken frame between whole ones", cat({kCh1, {0x83, 0x00, 0x80, 0x00, 0x3F, 0x00}, kCh8}), {sCh1, sCh8}},
      // A scan that ends at its limit on a byte without bit 7 ends the read.
      {"seven zeros", zeros7, {}},
      {"frame then only clear bytes", cat({kCh1, zeros7}), {sCh1}},
      {"frame then six clear bytes", cat({kCh1, Bytes(6, 0x11)}), {sCh1}},
      {"broken frame then only clear bytes", {0xA2, 0x00, 0x00, 0x80, 0x3F, 0x00, 0x00, 0x00}, {}},
      // Overlapping starts: each candidate is checked for start bits in its
      // data bytes, also the one found by the resync.
      {"overlapping starts, nothing whole", {0x80, 0x80, 0x85, 0x01, 0x02, 0x03, 0x04}, {}},
      {"overlapping starts, then a frame", {0x80, 0x80, 0x93, 0x01, 0x02, 0x03, 0x04, 0x00}, {{2, 0x84830201}}},
      {"zero frame after a start byte", {0x80, 0x80, 0x00, 0x00, 0x00, 0x00, 0x00}, {{1, 0}}},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(decode(c.bytes), c.expected);
  }
}

TEST(DecodeFrames, WholeReadInOrderWithTailDropped) {
  Bytes frames;
  std::vector<Sample> expected;
  for (std::int32_t ch = 1; ch <= 8; ++ch) {
    const std::uint32_t b = bits(static_cast<float>(ch) * -0.75f);
    encode(frames, ch, b);
    expected.push_back({ch, b});
  }
  ASSERT_EQ(frames.size(), 48u);
  for (const Bytes &tail : {Bytes{}, Bytes{0x85}, Bytes{0x85, 0x00}, Bytes{0x12, 0x34}}) {
    SCOPED_TRACE(tail.size());
    EXPECT_EQ(decode(cat({frames, tail})), expected);
  }
}

TEST(DecodeFrames, PaddingByteIsNeverRead) {
  for (unsigned pad = 0; pad < 256; ++pad) {
    SCOPED_TRACE(pad);
    Bytes bytes = kCh1;
    bytes[5] = static_cast<std::uint8_t>(pad);
    EXPECT_EQ(decode(cat({bytes, kCh8})), (std::vector<Sample>{sCh1, sCh8}));
    EXPECT_EQ(decode(bytes), std::vector<Sample>{sCh1});
  }
}

// Any sequence of (channel, float) framed as the device does comes back
// unchanged, with clear bytes in front and random padding.
TEST(DecodeFrames, RoundTripsEncodedSequences) {
  const std::uint32_t edgeValues[] = {
      0x00000000, 0x80000000,              // zeros
      0x7F800000, 0xFF800000,              // infinities
      0x7FC00000, 0xFFC00000, 0x7FC00001,  // quiet NaNs, with payload
      0x7F800001, 0x7FBFFFFF, 0xFFFFFFFF,  // signalling NaN, all ones
      0x00000001, 0x807FFFFF,              // subnormals
      0x7F7FFFFF, 0xFF7FFFFF,              // largest finite
      0x80808080, 0x7F7F7F7F, 0x00800000,  // every byte with / without bit 7
  };
  std::mt19937 rng(4242);
  for (int round = 0; round < 2000; ++round) {
    Bytes bytes(rng() % 6, 0);
    for (std::uint8_t &b : bytes) b = static_cast<std::uint8_t>(rng() & 0x7F);
    std::vector<Sample> expected;
    const std::size_t count = rng() % 40;
    for (std::size_t i = 0; i < count; ++i) {
      const std::int32_t ch = static_cast<std::int32_t>(rng() % 8) + 1;
      const std::uint32_t b =
          rng() % 3 == 0 ? edgeValues[rng() % std::size(edgeValues)] : static_cast<std::uint32_t>(rng());
      encode(bytes, ch, b, static_cast<std::uint8_t>(rng()));
      expected.push_back({ch, b});
    }
    const std::vector<Sample> got = decode(bytes);
    ASSERT_EQ(got, expected) << "round " << round;
  }
}

// ----------------------------------------------------------------- scaling

TEST(ScaleSample, GainAndOffsetInDouble) {
  struct Case {
    const char *name;
    float raw, gain, offset;
    std::uint32_t expected;
  };
  const float r = std::ldexp(1.0f, -12);
  const Case cases[] = {
      {"stream value", fromBits(0x42F6E979), 2.0f, 1.0f, 0x4375E979},
      {"negative gain", 4.0f, -0.5f, 0.25f, bits(-2.25f)},
      // In float the product would already round away the 2^-45 term.
      {"product kept exact", 1.0f + std::ldexp(1.0f, -23), 1.0f + std::ldexp(1.0f, -22), 1.0f, 0x34C00001},
      // The difference rounds to double first: 2^-60 is lost there and the
      // float midpoint then goes to even. Long double arithmetic would
      // keep it and round up.
      {"difference rounded in double", 1.0f + r, 1.0f + r, -std::ldexp(1.0f, -60), 0x3F801000},
      {"cancels to +0", 1.0f, 1.0f, 1.0f, 0},
      {"negative zero product", 0.0f, -3.0f, 0.0f, 0},
      {"negative zero difference", -0.0f, 1.0f, 0.0f, 0},
      {"overflow in float", 3e38f, 2.0f, 0.0f, bits(std::numeric_limits<float>::infinity())},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(bits(zrk::scaleSample(c.raw, c.gain, c.offset)), c.expected);
  }
  EXPECT_TRUE(std::isnan(zrk::scaleSample(std::numeric_limits<float>::quiet_NaN(), 1.0f, 0.0f)));
}

TEST(ScaleSample, UnitGainZeroOffsetPassesValuesThrough) {
  std::mt19937 rng(99);
  for (int i = 0; i < 100000; ++i) {
    const float v = fromBits(static_cast<std::uint32_t>(rng()));
    if (std::isnan(v)) continue;
    const float expected = v == 0.0f ? 0.0f : v;  // -0 comes out as +0
    ASSERT_EQ(bits(zrk::scaleSample(v, 1.0f, 0.0f)), bits(expected)) << std::hex << bits(v);
  }
  EXPECT_EQ(bits(zrk::scaleSample(-0.0f, 1.0f, 0.0f)), 0u);
  EXPECT_EQ(bits(zrk::scaleSample(std::numeric_limits<float>::denorm_min(), 1.0f, 0.0f)), 1u);
  EXPECT_EQ(bits(zrk::scaleSample(-std::numeric_limits<float>::infinity(), 1.0f, 0.0f)), 0xFF800000u);
}

}  // namespace
