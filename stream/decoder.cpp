#include "stream/decoder.h"

#include <cstring>

namespace zrk {

namespace {

// Only a frame's first byte has bit 7 set on the wire; it is the sync mark.
constexpr unsigned SYNC_BIT = 7;

bool isStart(std::uint8_t b) { return testBit(b, SYNC_BIT) != 0; }

}  // namespace

std::size_t decodeFrames(const std::uint8_t *bytes, std::size_t n, RawSample *out) {
  if (bytes == nullptr || n < FRAME_BYTES) return 0;

  // The scans below stop at n - FRAME_BYTES, the last place a whole frame
  // can start. A scan that reaches that limit on a byte without the sync
  // bit ends the read: what is left cannot hold a frame, and decoding it
  // anyway would turn data bytes into a sample.
  const std::size_t lastStart = n - FRAME_BYTES;
  std::size_t p = 0;
  while (p < n - 1 && !isStart(bytes[p])) ++p;

  std::size_t count = 0;
  while (p + FRAME_BYTES <= n) {
    if (!isStart(bytes[p])) {
      while (!isStart(bytes[p]) && p < lastStart) ++p;
      if (!isStart(bytes[p])) break;
    }

    bool broken = false;
    for (std::size_t k = 1; k <= 4; ++k) broken = broken || isStart(bytes[p + k]);
    if (broken) {
      // A data byte with the sync bit is where the next frame begins after
      // a lost byte. The candidate found from here is checked like any
      // other, so overlapping starts never decode into a corrupted value.
      ++p;
      while (!isStart(bytes[p]) && p < lastStart) ++p;
      if (!isStart(bytes[p])) break;
      continue;
    }

    const unsigned head = bytes[p];
    std::uint32_t bits = 0;
    for (unsigned k = 0; k < 4; ++k) {
      const unsigned b = putBit(bytes[p + 1 + k], SYNC_BIT, testBit(head, 3 - k));
      bits |= static_cast<std::uint32_t>(b & 0xFFu) << (8 * k);
    }
    float raw;
    static_assert(sizeof raw == sizeof bits);
    std::memcpy(&raw, &bits, sizeof raw);

    out[count].channel = static_cast<std::int32_t>(((head >> 4) & 7u) + 1);
    out[count].raw = raw;
    ++count;
    // Byte 5 is padding; it is neither checked nor used to resync.
    p += FRAME_BYTES;
  }
  return count;
}

std::size_t unfinishedFrameBytes(const std::uint8_t *bytes, std::size_t n) {
  for (std::size_t back = 1; back < FRAME_BYTES && back <= n; ++back)
    if (isStart(bytes[n - back])) return back;
  return 0;
}

float scaleSample(float raw, float gain, float offset) {
  // The product of two floats is exact in double. The volatile store makes
  // the x87 code of the 32-bit build round the difference to double before
  // the float conversion too; without it the 80-bit intermediate can round
  // differently and the two DLLs would disagree in the last bit.
  volatile double exact = static_cast<double>(raw) * gain - static_cast<double>(offset);
  const float scaled = static_cast<float>(exact);
  return scaled == 0.0f ? 0.0f : scaled;
}

}  // namespace zrk
