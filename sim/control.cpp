// The control exports of zrksim.h: scripting devices, faults, replies,
// streams and reading back the call log.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>

#include "control.h"
#include "model.h"

using namespace zrksim;

namespace {

// Each call appends one more fault, so faults armed for the same function add up rather than
// replace each other. The device number is stored without a lookup, so an unknown number is not
// reported here. Only a negative nth is refused.
int armFault(FaultKind kind, const char *fn, int device, int nth, uint32_t value) {
  if (nth < 0) return -1;
  Guard g;
  model().faults.push_back(Fault{kind, fn, device, nth, value});
  return 0;
}

// The reply is n raw bytes, not a terminated string, so it may hold zero bytes. With n at 0 the
// pointer is not touched and may be null, and the script's reply stays empty.
Script makeScript(const char *command, const void *reply, uint32_t n, uint32_t delayMs, uint32_t pieces) {
  Script s;
  s.command = command;
  if (n) s.reply.assign(static_cast<const uint8_t *>(reply), static_cast<const uint8_t *>(reply) + n);
  s.delayMs = delayMs;
  s.pieces = pieces;
  return s;
}

// Keeps one script per command in a list: a second script for the same command takes the place of
// the first at its old position, and a new command goes to the end.
void putScript(std::vector<Script> &scripts, Script s) {
  for (Script &old : scripts) {
    if (old.command == s.command) {
      old = std::move(s);
      return;
    }
  }
  scripts.push_back(std::move(s));
}

// The device `number` brought up to now, as every call that reads or
// changes it needs: the stream and the bridge run only when looked at.
Device *lookAt(int number) {
  // An unknown number gives null, which callers have to test before they use the result.
  Device *d = findDevice(number);
  if (d) promoteDue(*d, nowMicros());
  return d;
}

// Bit 0 stands for channel 1, and the channels are listed in ascending order: mask 0x05 gives
// channels 1 and 3 with a count of 2. An empty mask or one with bits above the eighth is refused
// before s is changed.
bool channelList(uint32_t mask, Stream &s) {
  if (mask == 0 || mask > 0xFF) return false;
  s.channelCount = 0;
  for (int ch = 1; ch <= 8; ++ch)
    if (mask & (1u << (ch - 1))) s.channels[s.channelCount++] = static_cast<uint8_t>(ch);
  return true;
}

}  // namespace

extern "C" {

void ZRKSIM_CALL SIM_Reset(void) {
  Guard g;
  resetModel();
}

int ZRKSIM_CALL SIM_AddDevice(const char *description) {
  Guard g;
  return addDevice(description)->number;
}

int ZRKSIM_CALL SIM_Unplug(int device) {
  Guard g;
  Device *d = lookAt(device);
  if (!d) return -1;
  // The device was brought up to now by lookAt first, so what was due before this moment is dealt
  // with while it is still plugged in.
  unplug(*d);
  return 0;
}

int ZRKSIM_CALL SIM_Replug(int device) {
  Guard g;
  Device *d = lookAt(device);
  if (!d) return -1;
  replug(*d);
  return 0;
}

int ZRKSIM_CALL SIM_FailCall(const char *fn, int device, int nth, uint32_t status) {
  if (!knownFunction(fn)) return -1;
  return armFault(FaultKind::Fail, fn, device, nth, status);
}

int ZRKSIM_CALL SIM_ShortRead(int device, int nth, uint32_t maxBytes) {
  // The byte limit travels in the fault's general value field; its kind tells what the value
  // means.
  return armFault(FaultKind::ShortRead, "FT_Read", device, nth, maxBytes);
}

int ZRKSIM_CALL SIM_ReadStatus(int device, int nth, uint32_t status) {
  return armFault(FaultKind::ReadStatus, "FT_Read", device, nth, status);
}

void ZRKSIM_CALL SIM_ClearFaults(void) {
  Guard g;
  model().faults.clear();
  model().delays.clear();
}

int ZRKSIM_CALL SIM_SetCallDelay(const char *fn, uint32_t micros) {
  if (!knownFunction(fn)) return -1;
  Guard g;
  std::vector<CallDelay> &delays = model().delays;
  // The old delay goes first, so setting one twice does not leave two entries, and a delay of 0
  // just removes it.
  for (size_t i = 0; i < delays.size(); ++i) {
    if (delays[i].fn == fn) {
      delays.erase(delays.begin() + static_cast<ptrdiff_t>(i));
      break;
    }
  }
  if (micros) delays.push_back(CallDelay{fn, micros});
  return 0;
}

uint32_t ZRKSIM_CALL SIM_Push(int device, const void *bytes, uint32_t n) {
  Guard g;
  Device *d = lookAt(device);
  // A result of 0 covers an unknown device, an unplugged one and a null pointer with a non-zero
  // length alike.
  if (!d || !d->attached || (!bytes && n)) return 0;
  return enqueue(*d, static_cast<const uint8_t *>(bytes), n);
}

uint32_t ZRKSIM_CALL SIM_QueueBytes(int device) {
  Guard g;
  Device *d = lookAt(device);
  if (!d) return 0;
  return queuedBytes(*d);
}

int ZRKSIM_CALL SIM_SetQueueLimit(int device, uint32_t limit) {
  Guard g;
  Device *d = lookAt(device);  // what arrived so far met the old limit
  if (!d) return -1;
  d->rx.limit = limit;
  return 0;
}

uint64_t ZRKSIM_CALL SIM_Dropped(int device) {
  Guard g;
  Device *d = lookAt(device);
  if (!d) return 0;
  return d->rx.dropped;
}

int ZRKSIM_CALL SIM_SetDelivery(int device, int delivery, uint32_t jitterMicros) {
  if (delivery != SIM_DELIVERY_BRIDGE && delivery != SIM_DELIVERY_IMMEDIATE) return -1;
  Guard g;
  Model &m = model();
  const uint64_t now = nowMicros();
  // Device 0 stores the setting in the model and also applies it to each present device, all with
  // the same time.
  if (device == 0) {
    m.delivery = delivery;
    m.jitterMicros = jitterMicros;
    for (Device &d : m.devices) setDelivery(d, delivery, jitterMicros, now);
    return 0;
  }
  Device *d = findDevice(device);
  if (!d) return -1;
  setDelivery(*d, delivery, jitterMicros, now);
  return 0;
}

int ZRKSIM_CALL SIM_SetReply(int device, const char *command, const void *reply, uint32_t n, uint32_t delayMs,
                             uint32_t pieces) {
  if (!command || (!reply && n)) return -1;
  Guard g;
  Script s = makeScript(command, reply, n, delayMs, pieces);
  // Device 0 puts the script in the shared list and leaves each device's own list as it is.
  if (device == 0) {
    putScript(model().anyDeviceScripts, std::move(s));
    return 0;
  }
  Device *d = findDevice(device);
  if (!d) return -1;
  putScript(d->scripts, std::move(s));
  return 0;
}

int ZRKSIM_CALL SIM_GetSetting(int device, const char *name, char *out, uint32_t cap) {
  if (!name) return -1;
  Guard g;
  const Device *d = findDevice(device);
  const Setting *s = d ? findSetting(*d, name) : nullptr;
  if (!s) return -1;
  // The copy is cut to cap - 1 bytes and terminated, while the return value is the full length:
  // "12.50" with cap 4 gives "12." and returns 5. A null out just asks for the length. The test
  // for cap also keeps cap - 1 from wrapping at 0.
  if (out && cap) {
    const size_t n = std::min<size_t>(s->value.size(), cap - 1);
    std::memcpy(out, s->value.data(), n);
    out[n] = 0;
  }
  return static_cast<int>(s->value.size());
}

int ZRKSIM_CALL SIM_StreamStart(int device, double framesPerSecond, uint32_t channelMask, int wave,
                                uint64_t maxFrames) {
  // Written as a negated comparison so that NaN is refused together with zero and negative rates.
  if (!(framesPerSecond > 0) || !std::isfinite(framesPerSecond)) return -1;
  if (wave != SIM_WAVE_SEQUENCE && wave != SIM_WAVE_DEMO) return -1;
  Guard g;
  Device *d = lookAt(device);  // the stream it replaces sent what was due
  if (!d) return -1;
  // The new stream is built aside and assigned only once the mask has passed, so a refused call
  // leaves the running stream in place. The schedule is started after the assignment because it
  // belongs to the new stream.
  Stream s;
  if (!channelList(channelMask, s)) return -1;
  s.active = true;
  s.framesPerSecond = framesPerSecond;
  s.wave = wave;
  s.maxFrames = maxFrames;
  d->stream = s;
  startSchedule(*d, nowMicros());
  return 0;
}

int ZRKSIM_CALL SIM_StreamStop(int device) {
  Guard g;
  Device *d = lookAt(device);
  if (!d) return -1;
  // Only the active flag changes; the sent count stays readable through SIM_StreamSent.
  d->stream.active = false;
  return 0;
}

uint64_t ZRKSIM_CALL SIM_StreamSent(int device) {
  Guard g;
  Device *d = lookAt(device);
  return d ? d->stream.sent : 0;
}

int ZRKSIM_CALL SIM_StreamBurst(int device, uint64_t frames) {
  Guard g;
  Device *d = lookAt(device);
  if (!d || !d->attached) return -1;
  pushStreamFrames(*d, frames, nowMicros());
  // A maxFrames of 0 means no limit. Otherwise a burst counts towards it: with a limit of 100, a
  // sent count of 100 after the burst ends the stream.
  if (d->stream.maxFrames != 0 && d->stream.sent >= d->stream.maxFrames) d->stream.active = false;
  return 0;
}

int ZRKSIM_CALL SIM_SetClock(int device, double ppm, double offsetMicros) {
  // Both ranges are tested in the positive and then negated, so NaN fails them too.
  if (!(ppm >= -kMaxClockPpm && ppm <= kMaxClockPpm) || !(offsetMicros >= 0 && offsetMicros <= kMaxClockOffsetMicros))
    return -1;
  Guard g;
  // Bringing the device up to now before the clock changes keeps what was already due on the old
  // clock.
  Device *d = lookAt(device);
  if (!d) return -1;
  d->clock = DeviceClock{ppm, offsetMicros};
  return 0;
}

int ZRKSIM_CALL SIM_FrameSendTime(int device, uint64_t frame, double *seconds) {
  if (!seconds) return -1;
  Guard g;
  Device *d = lookAt(device);
  double micros = 0;
  if (!d || !frameSendMicros(d->stream, frame, micros)) return -1;
  *seconds = sendSeconds(micros);
  return 0;
}

int ZRKSIM_CALL SIM_StepAt(uint32_t deviceMask, double atSeconds, float delta) {
  if (deviceMask == 0 || !std::isfinite(atSeconds) || !std::isfinite(delta)) return -1;
  Guard g;
  // Every named device is checked before one gets a step, so the call applies to all or none: mask
  // 0x5 without a device 3 returns -1 and leaves device 1 unchanged. Bit 0 is device 1.
  for (int k = 1; k <= 32; ++k)
    if ((deviceMask >> (k - 1)) & 1u && !findDevice(k)) return -1;
  // Every device is brought up to now first, so no frame already made
  // is due after the step's instant without carrying it.
  for (int k = 1; k <= 32; ++k) {
    if (!((deviceMask >> (k - 1)) & 1u)) continue;
    Device *d = lookAt(k);
    d->steps.push_back(ValueStep{atSeconds, delta});
  }
  return 0;
}

double ZRKSIM_CALL SIM_Now(void) { return static_cast<double>(nowMicros()) / 1e6; }

void ZRKSIM_CALL SIM_EncodeFrame(int channel, float value, uint8_t *out) {
  if (out) encodeFrame(channel, value, out);
}

uint32_t ZRKSIM_CALL SIM_LogCount(void) {
  Guard g;
  return model().logCount;
}

int ZRKSIM_CALL SIM_LogGet(uint32_t index, SimCall *out) {
  Guard g;
  const Model &m = model();
  // The log is a ring read from logStart: with a capacity of 8 and logStart 6, index 3 would be
  // slot 1.
  if (!out || index >= m.logCount) return -1;
  *out = m.log[(m.logStart + index) % kLogCapacity];
  return 0;
}

void ZRKSIM_CALL SIM_LogClear(void) {
  Guard g;
  Model &m = model();
  // The entries themselves stay in the array, but a count of 0 makes SIM_LogGet refuse each index.
  m.logStart = m.logCount = m.logSeq = 0;
}

void ZRKSIM_CALL SIM_LogIdlePolls(int on) {
  Guard g;
  model().logIdlePolls = on != 0;
}

void ZRKSIM_CALL SIM_ReuseHandles(int on) {
  Guard g;
  model().reuseHandles = on != 0;
}

uint32_t ZRKSIM_CALL SIM_HandleFaults(void) {
  Guard g;
  return model().handleFaults;
}

}  // extern "C"
