// Device model: devices, handles, receive queues, the call log and faults.
#include "model.h"

#include "d2xx.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>

namespace zrksim {

namespace {

// The D2XX names the simulator exports; faults and delays can only be
// armed for these, so a misspelt name is refused instead of never firing.
const char *const kFunctions[] = {
#define ZRKSIM_NAME(name, params) #name,
    ZRKSIM_D2XX_FUNCTIONS(ZRKSIM_NAME)
#undef ZRKSIM_NAME
};

// Drops the consumed front once it is both large and most of the buffer,
// so a queue that is read steadily stays small without moving bytes on
// every read.
void compact(RxQueue &q) {
  if (q.head == q.bytes.size()) {
    q.bytes.clear();
    q.head = 0;
  } else if (q.head >= 65536 && q.head * 2 >= q.bytes.size()) {
    q.bytes.erase(q.bytes.begin(), q.bytes.begin() + static_cast<ptrdiff_t>(q.head));
    q.head = 0;
  }
}

void restartBridge(Bridge &b, uint64_t now) {
  b.line.clear();
  b.buffer.clear();
  b.transit.clear();
  b.lineFreeMicros = b.lastPacketMicros = b.lastDueMicros = static_cast<double>(now);
}

bool isIdlePoll(const SimCall &rec) {
  return rec.status == SIM_FT_OK && rec.count == 0 && std::strcmp(rec.fn, "FT_GetQueueStatus") == 0;
}

}  // namespace

// ---- clock ----

// The system's sleep alone is too coarse for delays of a few hundred
// microseconds (Windows sleeps in scheduler ticks), so the last stretch is
// spent yielding.
void sleepMicros(uint32_t micros) {
  if (micros == 0) return;
  const uint64_t end = nowMicros() + micros;
  for (;;) {
    const uint64_t t = nowMicros();
    if (t >= end) return;
    const uint64_t left = end - t;
    if (left > 2000)
      os::sleepMillis(static_cast<uint32_t>(left / 1000 - 1));
    else
      os::yieldThread();
  }
}

// ---- storage ----

// Made by the first caller, who holds the lock (or is loading the library,
// alone): a pointer initialised to null at compile time does not depend on
// the order in which the library's static initialisers run.
static Model *g_model = nullptr;

Model &model() {
  if (!g_model) g_model = new Model;
  return *g_model;
}

// Handles stay in the table, closed, so a handle from before the reset is
// still recognised as stale, and calls still inside the simulator can
// leave their in-flight count behind safely. The log buffer is reused.
void resetModel() {
  Model &m = model();
  for (HandleRec &h : m.handles) {
    h.open = false;
    h.dead = false;
  }
  m.devices.clear();
  m.faults.clear();
  m.delays.clear();
  m.anyDeviceScripts.clear();
  m.logStart = m.logCount = m.logSeq = 0;
  m.logIdlePolls = true;
  m.handleFaults = 0;
  m.reuseHandles = false;
  m.lastClosed = kNoHandle;
  m.listed = 0;
  m.delivery = kDefaultDelivery;
  m.jitterMicros = 0;
  m.random = Model{}.random;
}

// ---- devices and handles ----

Device *findDevice(int number) {
  Model &m = model();
  if (number < 1 || static_cast<size_t>(number) > m.devices.size()) return nullptr;
  return &m.devices[static_cast<size_t>(number) - 1];
}

Device *attachedAt(uint32_t index) {
  for (Device &d : model().devices) {
    if (!d.attached) continue;
    if (index == 0) return &d;
    --index;
  }
  return nullptr;
}

uint32_t attachedCount() {
  uint32_t n = 0;
  for (const Device &d : model().devices) n += d.attached ? 1 : 0;
  return n;
}

uint32_t handleIndexOf(const void *handle) {
  const uintptr_t v = reinterpret_cast<uintptr_t>(handle);
  if (v < kHandleBase || (v - kHandleBase) % kHandleStep != 0) return kNoHandle;
  const uintptr_t index = (v - kHandleBase) / kHandleStep;
  if (index >= model().handles.size()) return kNoHandle;
  return static_cast<uint32_t>(index);
}

uint32_t handleValue(uint32_t index) { return kHandleBase + kHandleStep * index; }

Device *addDevice(const char *description) {
  Model &m = model();
  m.devices.emplace_back();
  Device &d = m.devices.back();
  d.number = static_cast<int>(m.devices.size());
  d.description = description ? description : "";
  char serial[16];
  std::snprintf(serial, sizeof serial, "ZS%06d", d.number % 1000000);
  d.serial = serial;
  // Location ids of FTDI devices encode the USB port path; any distinct,
  // stable value per device serves the same purpose here.
  d.locId = 0x1000u + static_cast<uint32_t>(d.number);
  presetSettings(d);
  d.bridge.delivery = m.delivery;
  d.bridge.jitterMicros = m.jitterMicros;
  restartBridge(d.bridge, nowMicros());
  return &d;
}

// A device that goes away takes its buffers with it: whatever was queued
// or still on its way is lost, as with a real cable pull.
void unplug(Device &d) {
  if (!d.attached) return;
  d.attached = false;
  if (d.openHandle != kNoHandle) {
    model().handles[d.openHandle].dead = true;
    d.openHandle = kNoHandle;
  }
  clearQueue(d);
}

void replug(Device &d) {
  if (d.attached) return;
  d.attached = true;
  d.commandMode = false;  // it powers up streaming
  clearQueue(d);
  resumeStream(d, nowMicros());
}

// ---- receive queue ----

namespace {

double latencyMicros(const Device &d) { return 1000.0 * std::max<uint8_t>(d.line.latencyMs, 1); }

uint32_t nextRandom() {
  uint64_t &x = model().random;
  x ^= x << 13;
  x ^= x >> 7;
  x ^= x << 17;
  return static_cast<uint32_t>(x >> 32);
}

void sendPacket(Device &d, double at) {
  Bridge &b = d.bridge;
  double due = at;
  if (b.jitterMicros) due += nextRandom() % (b.jitterMicros + 1);
  due = std::max(due, b.lastDueMicros);  // a later packet never overtakes
  b.lastDueMicros = due;
  b.lastPacketMicros = at;
  b.transit.push_back(Packet{due, std::move(b.buffer)});
  b.buffer.clear();
}

// Moves into the bridge's buffer what has crossed the line by `by`, until
// the buffer holds a packet. Returns whether it does.
bool fillBuffer(Bridge &b, double by, double &lastArrival) {
  while (!b.line.empty() && b.buffer.size() < kPacketBytes) {
    LineRun &run = b.line.front();
    const double crossed = std::floor((by - run.startMicros) / b.byteMicros);
    const size_t arrived = crossed <= 0 ? 0 : std::min(static_cast<size_t>(crossed), run.bytes.size());
    if (arrived <= run.arrived) return false;
    const size_t take = std::min(arrived - run.arrived, kPacketBytes - b.buffer.size());
    const auto from = run.bytes.begin() + static_cast<ptrdiff_t>(run.arrived);
    b.buffer.insert(b.buffer.end(), from, from + static_cast<ptrdiff_t>(take));
    run.arrived += take;
    lastArrival = run.startMicros + static_cast<double>(run.arrived) * b.byteMicros;
    if (run.arrived == run.bytes.size()) b.line.pop_front();
  }
  return b.buffer.size() == kPacketBytes;
}

double nextArrival(const Bridge &b) {
  const LineRun &run = b.line.front();
  return run.startMicros + static_cast<double>(run.arrived + 1) * b.byteMicros;
}

// The bridge from its last packet up to `now`: a packet as soon as 62 bytes
// wait, else when the latency timer runs out with bytes waiting. With
// nothing waiting it sends a status-only packet, which restarts the timer
// too, so the timer ticks on from packet to packet.
void runBridge(Device &d, double now) {
  Bridge &b = d.bridge;
  const double latency = latencyMicros(d);
  for (;;) {
    const double timer = b.lastPacketMicros + latency;
    double lastArrival = 0;
    if (fillBuffer(b, std::min(now, timer), lastArrival)) {
      sendPacket(d, lastArrival);
      continue;
    }
    if (timer > now) break;
    if (!b.buffer.empty()) {
      sendPacket(d, timer);
      continue;
    }
    const double until = b.line.empty() ? now : std::min(now, nextArrival(b));
    b.lastPacketMicros += std::max(1.0, std::floor((until - b.lastPacketMicros) / latency)) * latency;
  }
  while (!b.transit.empty() && b.transit.front().dueMicros <= now) {
    enqueue(d, b.transit.front().bytes.data(), b.transit.front().bytes.size());
    b.transit.pop_front();
  }
}

void putOnLine(Bridge &b, double at, const uint8_t *bytes, size_t n) {
  if (n == 0) return;
  // A run that starts where the last one ends continues it.
  if (!b.line.empty() && at <= b.lineFreeMicros + 1e-3) {
    b.line.back().bytes.insert(b.line.back().bytes.end(), bytes, bytes + n);
  } else {
    b.line.push_back(LineRun{std::max(at, b.lineFreeMicros), std::vector<uint8_t>(bytes, bytes + n)});
  }
  b.lineFreeMicros = std::max(at, b.lineFreeMicros) + static_cast<double>(n) * b.byteMicros;
}

// Everything on its way joins the queue at once, in order.
void flushBridge(Device &d) {
  Bridge &b = d.bridge;
  for (const Packet &p : b.transit) enqueue(d, p.bytes.data(), p.bytes.size());
  enqueue(d, b.buffer.data(), b.buffer.size());
  for (const LineRun &run : b.line) enqueue(d, run.bytes.data() + run.arrived, run.bytes.size() - run.arrived);
  b.transit.clear();
  b.buffer.clear();
  b.line.clear();
}

}  // namespace

// The replies that fell due and the stream's frames go out in the order of
// their times, however long ago the device was last brought up to date:
// nothing happens between two looks that a look cannot work out after.
void promoteDue(Device &d, uint64_t now) {
  RxQueue &q = d.rx;
  size_t n = 0;
  while (n < q.pending.size() && q.pending[n].dueMicros <= now) {
    const Chunk &c = q.pending[n];
    runStream(d, c.dueMicros);
    deviceSends(d, static_cast<double>(c.dueMicros), c.bytes.data(), c.bytes.size());
    ++n;
  }
  if (n) q.pending.erase(q.pending.begin(), q.pending.begin() + static_cast<ptrdiff_t>(n));
  runStream(d, now);
  if (d.bridge.delivery == SIM_DELIVERY_BRIDGE) runBridge(d, static_cast<double>(now));
}

uint32_t queuedBytes(const Device &d) { return static_cast<uint32_t>(d.rx.bytes.size() - d.rx.head); }

uint32_t enqueue(Device &d, const uint8_t *bytes, size_t n) {
  RxQueue &q = d.rx;
  const size_t queued = q.bytes.size() - q.head;
  const size_t room = queued < q.limit ? q.limit - queued : 0;
  const size_t kept = std::min(n, room);
  q.bytes.insert(q.bytes.end(), bytes, bytes + kept);
  q.dropped += n - kept;
  return static_cast<uint32_t>(kept);
}

void schedule(Device &d, uint64_t due, const uint8_t *bytes, size_t n) {
  std::vector<Chunk> &p = d.rx.pending;
  auto at = std::upper_bound(p.begin(), p.end(), due, [](uint64_t t, const Chunk &c) { return t < c.dueMicros; });
  p.insert(at, Chunk{due, std::vector<uint8_t>(bytes, bytes + n)});
}

uint32_t deviceSends(Device &d, double at, const uint8_t *bytes, size_t n) {
  if (d.bridge.delivery != SIM_DELIVERY_BRIDGE) return enqueue(d, bytes, n);
  putOnLine(d.bridge, at, bytes, n);
  return static_cast<uint32_t>(n);
}

uint32_t dequeue(Device &d, uint8_t *out, uint32_t n) {
  RxQueue &q = d.rx;
  const uint32_t take = std::min(n, queuedBytes(d));
  if (take) std::memcpy(out, q.bytes.data() + q.head, take);
  q.head += take;
  compact(q);
  return take;
}

void purgeReceived(Device &d) {
  d.rx.bytes.clear();
  d.rx.head = 0;
  d.bridge.buffer.clear();
  d.bridge.transit.clear();
}

void clearQueue(Device &d) {
  d.rx.bytes.clear();
  d.rx.head = 0;
  d.rx.pending.clear();
  restartBridge(d.bridge, nowMicros());
}

void setDelivery(Device &d, int delivery, uint32_t jitterMicros, uint64_t now) {
  promoteDue(d, now);
  if (delivery != SIM_DELIVERY_BRIDGE) flushBridge(d);
  if (delivery == SIM_DELIVERY_BRIDGE && d.bridge.delivery != SIM_DELIVERY_BRIDGE) restartBridge(d.bridge, now);
  d.bridge.delivery = delivery;
  d.bridge.jitterMicros = jitterMicros;
}

// ---- log ----

void logCall(SimCall &rec) {
  Model &m = model();
  if (!m.logIdlePolls && isIdlePoll(rec)) return;
  if (!m.log) m.log = new SimCall[kLogCapacity];
  rec.seq = ++m.logSeq;
  if (m.logCount < kLogCapacity) {
    m.log[(m.logStart + m.logCount) % kLogCapacity] = rec;
    ++m.logCount;
  } else {
    m.log[m.logStart] = rec;
    m.logStart = (m.logStart + 1) % kLogCapacity;
  }
}

// ---- faults ----

bool knownFunction(const char *fn) {
  if (!fn) return false;
  for (const char *name : kFunctions)
    if (std::strcmp(name, fn) == 0) return true;
  return false;
}

// Every armed fault that matches counts the call, even when another fault
// already decided it, so "the k-th matching call" means the k-th call made,
// whatever else was armed.
FaultHits consultFaults(const char *fn, int device) {
  FaultHits hits;
  for (Fault &f : model().faults) {
    if (f.spent || f.fn != fn || (f.device != 0 && f.device != device)) continue;
    ++f.seen;
    if (f.nth != 0 && f.seen != f.nth) continue;
    if (f.nth != 0) f.spent = true;
    switch (f.kind) {
      case FaultKind::Fail:
        if (!hits.fail) hits.failStatus = f.value;
        hits.fail = true;
        break;
      case FaultKind::ShortRead:
        hits.maxBytes = hits.shortRead ? std::min(hits.maxBytes, f.value) : f.value;
        hits.shortRead = true;
        break;
      case FaultKind::ReadStatus:
        if (!hits.readStatus) hits.readStatusValue = f.value;
        hits.readStatus = true;
        break;
    }
  }
  return hits;
}

uint32_t callDelay(const char *fn) {
  for (const CallDelay &d : model().delays)
    if (d.fn == fn) return d.micros;
  return 0;
}

}  // namespace zrksim
