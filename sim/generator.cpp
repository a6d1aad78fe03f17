// Stream frames and their schedule.
//
// A ZRK device streams one 6-byte frame per sample. Bytes 1..4 carry the
// sample's IEEE float, least significant byte first, with bit 7 of each
// cleared so that only byte 0 ever has bit 7 set: the host finds frame
// boundaries by that bit. Byte 0 holds the stripped bits 7 (bit 3 for
// float byte 0 down to bit 0 for float byte 3) and the channel minus one
// in bits 6..4. Byte 5 is padding, always 0.
//
// No thread paces the stream. A device brought up to `now` (promoteDue,
// on every D2XX call and every control call that looks at it) makes then
// the frames its schedule had due since it was last looked at, each with
// its own due time: a real device goes on sending while the host looks
// away, and its bytes wait in the bridge and the receive queue.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "model.h"

namespace zrksim {

namespace {

constexpr double kPi = 3.14159265358979323846;
constexpr uint32_t kFramesPerPush = 512;

double frac(double x) { return x - std::floor(x); }

// Per-channel demo waveforms: each recognisable on a plot and a few units
// in range, with distinct frequencies so channels are not confused.
float demoValue(int channel, double t) {
  switch (channel) {
    case 1:
      return static_cast<float>(std::sin(2 * kPi * 1.0 * t));
    case 2:
      return frac(t * 2.0) < 0.5 ? 1.5f : -1.5f;
    case 3:
      return static_cast<float>(2.0 * (4.0 * std::fabs(frac(t * 0.5) - 0.5) - 1.0));
    case 4:
      return static_cast<float>(3.0 * frac(t));
    case 5:
      return static_cast<float>(0.5 * std::sin(2 * kPi * 5.0 * t));
    case 6:
      return static_cast<float>(0.5 * std::fmod(t, 8.0));
    case 7:
      return static_cast<float>(2.5 + 2.0 * std::sin(2 * kPi * 0.2 * t));
    default:
      return static_cast<float>(1.0 + 0.25 * std::cos(2 * kPi * 10.0 * t));
  }
}

void nextFrame(Stream &s, uint8_t *out) {
  const uint64_t i = s.sent++;
  const int channel = s.channels[i % s.channelCount];
  float value;
  if (s.wave == SIM_WAVE_DEMO)
    value = demoValue(channel, static_cast<double>(i) / s.framesPerSecond);
  else
    value = static_cast<float>(i / s.channelCount);
  encodeFrame(channel, value, out);
}

// How many paced frames fell due by `now` and are not made yet.
uint64_t framesDue(const Stream &s, uint64_t now) {
  const double elapsed = now > s.originMicros ? static_cast<double>(now - s.originMicros) : 0.0;
  const uint64_t due = static_cast<uint64_t>(elapsed * (s.framesPerSecond / 1e6));
  return due > s.paced ? due - s.paced : 0;
}

void stopIfDone(Stream &s) {
  if (s.maxFrames != 0 && s.sent >= s.maxFrames) s.active = false;
}

}  // namespace

void encodeFrame(int channel, float value, uint8_t *out) {
  uint32_t bits;
  std::memcpy(&bits, &value, sizeof bits);
  uint8_t head = static_cast<uint8_t>(0x80 | ((channel - 1) & 7) << 4);
  for (int i = 0; i < 4; ++i) {
    const uint8_t b = static_cast<uint8_t>(bits >> (8 * i));
    head = static_cast<uint8_t>(head | (b >> 7) << (3 - i));
    out[1 + i] = b & 0x7F;
  }
  out[0] = head;
  out[5] = 0;
}

// Frame k of the paced schedule falls due (k + 1) frame times after the
// origin; under the bridge timing that is when the device starts sending it.
void runStream(Device &d, uint64_t upTo) {
  Stream &s = d.stream;
  if (!s.active || !d.attached || d.commandMode) return;
  uint64_t n = framesDue(s, upTo);
  if (s.maxFrames != 0) n = std::min(n, s.maxFrames - std::min(s.sent, s.maxFrames));
  if (d.bridge.delivery == SIM_DELIVERY_BRIDGE) {
    const double frameMicros = 1e6 / s.framesPerSecond;
    uint8_t f[6];
    for (uint64_t i = 0; i < n; ++i) {
      nextFrame(s, f);
      deviceSends(d, static_cast<double>(s.originMicros) + static_cast<double>(s.paced + i + 1) * frameMicros, f, 6);
    }
  } else {
    pushStreamFrames(d, n, upTo);
  }
  s.paced += n;
  stopIfDone(s);
}

void pushStreamFrames(Device &d, uint64_t frames, uint64_t now) {
  uint8_t buf[kFramesPerPush * 6];
  while (frames > 0) {
    const uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(frames, kFramesPerPush));
    for (uint32_t i = 0; i < n; ++i) nextFrame(d.stream, buf + 6 * i);
    deviceSends(d, static_cast<double>(now), buf, 6u * n);
    frames -= n;
  }
}

// After a replug the schedule restarts from now: the frames the device
// would have sent while unplugged never existed.
void resumeStream(Device &d, uint64_t now) {
  Stream &s = d.stream;
  const double back = static_cast<double>(s.paced) * 1e6 / s.framesPerSecond;
  s.originMicros = now - std::min(static_cast<double>(now), back);
}

}  // namespace zrksim
