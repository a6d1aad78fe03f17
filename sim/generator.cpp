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

// The step the device's measurements carry at `micros`.
float stepAt(const Device &d, double micros) {
  float sum = 0;
  for (const ValueStep &v : d.steps)
    if (v.atSeconds <= sendSeconds(micros)) sum += v.delta;
  return sum;
}

void nextFrame(Device &d, double sentMicros, uint8_t *out) {
  Stream &s = d.stream;
  const uint64_t i = s.sent++;
  const int channel = s.channels[i % s.channelCount];
  float value;
  if (s.wave == SIM_WAVE_DEMO)
    value = demoValue(channel, static_cast<double>(i) / s.framesPerSecond);
  else
    value = static_cast<float>(i / s.channelCount);
  encodeFrame(channel, value + stepAt(d, sentMicros), out);
}

// Records that frame `first` (and those after it, `period` apart) left at
// `micros`, continuing the newest run when it already says so.
void noteSendTimes(Stream &s, uint64_t first, double micros, double period) {
  if (!s.sendRuns.empty()) {
    const SendRun &last = s.sendRuns.back();
    const double predicted = last.firstMicros + static_cast<double>(first - last.firstFrame) * last.periodMicros;
    if (last.periodMicros == period && std::fabs(predicted - micros) < 1e-3) return;
  }
  if (s.sendRuns.size() == kMaxSendRuns) s.sendRuns.erase(s.sendRuns.begin(), s.sendRuns.begin() + kMaxSendRuns / 2);
  s.sendRuns.push_back(SendRun{first, micros, period});
}

// Makes the next `n` frames, the first sent at `firstMicros` and each next
// one `period` later, and puts them on the device's line. Under the bridge
// timing each paced frame starts across the line at its own time; a burst
// (period 0) and immediate delivery go as one piece per push.
void sendFrames(Device &d, uint64_t n, double firstMicros, double period) {
  if (n == 0) return;
  noteSendTimes(d.stream, d.stream.sent, firstMicros, period);
  // Each frame's time as frameSendMicros works it out from the run, so a
  // frame carries a step exactly when its reported time says it should.
  const SendRun run = d.stream.sendRuns.back();
  const bool perFrame = period > 0 && d.bridge.delivery == SIM_DELIVERY_BRIDGE;
  uint8_t buf[kFramesPerPush * 6];
  while (n > 0) {
    const uint32_t k = static_cast<uint32_t>(std::min<uint64_t>(n, kFramesPerPush));
    double first = 0;
    for (uint32_t i = 0; i < k; ++i) {
      const double t = run.firstMicros + static_cast<double>(d.stream.sent - run.firstFrame) * run.periodMicros;
      if (i == 0) first = t;
      nextFrame(d, t, buf + 6 * i);
      if (perFrame) deviceSends(d, t, buf + 6 * i, 6);
    }
    if (!perFrame) deviceSends(d, first, buf, 6u * k);
    n -= k;
  }
}

// How many paced frames fell due by `now` and are not made yet.
uint64_t framesDue(const Stream &s, uint64_t now) {
  const double elapsed = static_cast<double>(now) - s.originMicros;
  if (elapsed <= 0) return 0;
  const uint64_t due = static_cast<uint64_t>(elapsed / s.periodMicros);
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
  sendFrames(d, n, s.originMicros + static_cast<double>(s.paced + 1) * s.periodMicros, s.periodMicros);
  s.paced += n;
  stopIfDone(s);
}

void pushStreamFrames(Device &d, uint64_t frames, uint64_t now) { sendFrames(d, frames, static_cast<double>(now), 0); }

// A clock `ppm` fast ticks off its nominal frame period that much sooner in
// true time.
void startSchedule(Device &d, uint64_t now) {
  Stream &s = d.stream;
  s.periodMicros = 1e6 / (s.framesPerSecond * (1.0 + d.clock.ppm * 1e-6));
  s.originMicros = static_cast<double>(now) + d.clock.offsetMicros;
  d.bridge.byteMicros = 1e6 / (kLineBytesPerSecond * (1.0 + d.clock.ppm * 1e-6));
}

// After a replug the schedule restarts from now: the frames the device
// would have sent while unplugged never existed.
void resumeStream(Device &d, uint64_t now) {
  Stream &s = d.stream;
  const double back = static_cast<double>(s.paced) * s.periodMicros;
  s.originMicros = static_cast<double>(now) - std::min(static_cast<double>(now), back);
}

bool frameSendMicros(const Stream &s, uint64_t frame, double &micros) {
  if (frame >= s.sent || s.sendRuns.empty() || frame < s.sendRuns.front().firstFrame) return false;
  auto run = std::upper_bound(s.sendRuns.begin(), s.sendRuns.end(), frame,
                              [](uint64_t f, const SendRun &r) { return f < r.firstFrame; });
  --run;
  micros = run->firstMicros + static_cast<double>(frame - run->firstFrame) * run->periodMicros;
  return true;
}

}  // namespace zrksim
