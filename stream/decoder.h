// Portable decoding of a ZRK device's stream frames and calibration scaling.
//
// A frame is six bytes. Byte 0 has bit 7 set and carries the channel minus
// one in bits 6..4 and the top bits of the four float bytes in bits 3..0
// (bit 3 for the least significant byte). Bytes 1..4 carry bits 6..0 of the
// float's bytes, least significant first, with bit 7 clear on the wire.
// Byte 5 is padding the device sends and the host never looks at.
#pragma once

#include <cstddef>
#include <cstdint>

#include "protocol/wire.h"  // FRAME_BYTES

namespace zrk {

struct RawSample {
  std::int32_t channel;  // 1..8
  float raw;             // unscaled value
};

constexpr unsigned setBit(unsigned x, unsigned b) { return x | (1u << b); }
constexpr unsigned clearBit(unsigned x, unsigned b) { return setBit(x, b) ^ setBit(0, b); }
constexpr unsigned testBit(unsigned x, unsigned b) { return (x & clearBit(x, b)) != x ? 1u : 0u; }
constexpr unsigned putBit(unsigned x, unsigned b, unsigned flag) { return flag ? setBit(x, b) : clearBit(x, b); }

// Upper bound on the samples decodeFrames can find in n bytes.
constexpr std::size_t maxSamples(std::size_t n) { return n / FRAME_BYTES; }

// Finds the frames in the n bytes of one read and writes them to out, which
// must hold maxSamples(n) entries. Returns how many were found. Pure and
// allocation-free; bytes that do not form a whole frame are skipped.
std::size_t decodeFrames(const std::uint8_t *bytes, std::size_t n, RawSample *out);

// How many bytes at the end of a read belong to a frame the read did not
// finish: from the last byte with the sync bit among the last five, else 0.
// The stream reader keeps them for the next read to complete.
std::size_t unfinishedFrameBytes(const std::uint8_t *bytes, std::size_t n);

// raw * gain - offset in double precision, rounded once to float; a
// negative zero result is returned as positive zero.
float scaleSample(float raw, float gain, float offset);

}  // namespace zrk
