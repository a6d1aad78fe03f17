// Device model: devices, handles, receive queues, the call log and faults.
#include "model.h"

#include <algorithm>
#include <cstdio>
#include <cstring>

namespace zrksim {

namespace {

SRWLOCK g_lock = SRWLOCK_INIT;

// Namespace-scope state is made while the DLL loads. A function-local
// static would be guarded through pthread_once of the static winpthreads,
// which gives the first calling thread a handle and an event that outlive
// the unload.
const uint64_t g_qpcFrequency = [] {
  LARGE_INTEGER v;
  QueryPerformanceFrequency(&v);
  return static_cast<uint64_t>(v.QuadPart);
}();

uint64_t qpcFrequency() { return g_qpcFrequency; }

// The D2XX names the simulator exports; faults and delays can only be
// armed for these, so a misspelt name is refused instead of never firing.
const char *const kFunctions[] = {
    "FT_GetLibraryVersion",
    "FT_ListDevices",
    "FT_CreateDeviceInfoList",
    "FT_GetDeviceInfoList",
    "FT_GetDeviceInfoDetail",
    "FT_Open",
    "FT_OpenEx",
    "FT_Close",
    "FT_GetDriverVersion",
    "FT_SetBaudRate",
    "FT_SetDataCharacteristics",
    "FT_SetTimeouts",
    "FT_SetFlowControl",
    "FT_SetLatencyTimer",
    "FT_SetDtr",
    "FT_ClrDtr",
    "FT_SetRts",
    "FT_ClrRts",
    "FT_Write",
    "FT_Read",
    "FT_GetQueueStatus",
    "FT_GetStatus",
    "FT_Purge",
    "FT_GetComPortNumber",
    "FT_GetModemStatus",
    "FT_EE_Read",
    "FT_EE_Program",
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

bool isIdlePoll(const SimCall &rec) {
  return rec.status == SIM_FT_OK && rec.count == 0 && std::strcmp(rec.fn, "FT_GetQueueStatus") == 0;
}

}  // namespace

// ---- clock ----

uint64_t nowMicros() {
  LARGE_INTEGER v;
  QueryPerformanceCounter(&v);
  const uint64_t t = static_cast<uint64_t>(v.QuadPart);
  const uint64_t f = qpcFrequency();
  return t / f * 1000000u + t % f * 1000000u / f;
}

// Sleep() alone is too coarse for delays of a few hundred microseconds, so
// the last stretch is spent yielding.
void sleepMicros(uint32_t micros) {
  if (micros == 0) return;
  const uint64_t end = nowMicros() + micros;
  for (;;) {
    const uint64_t t = nowMicros();
    if (t >= end) return;
    const uint64_t left = end - t;
    if (left > 2000)
      Sleep(static_cast<DWORD>(left / 1000 - 1));
    else
      SwitchToThread();
  }
}

// ---- lock and storage ----

void lockModel() { AcquireSRWLockExclusive(&g_lock); }
void unlockModel() { ReleaseSRWLockExclusive(&g_lock); }

Model *const g_model = new Model;

Model &model() { return *g_model; }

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
  clearQueue(d.rx);
}

void replug(Device &d) {
  if (d.attached) return;
  d.attached = true;
  d.commandMode = false;  // it powers up streaming
  resumeStream(d, nowMicros());
}

// ---- receive queue ----

void promoteDue(Device &d, uint64_t now) {
  RxQueue &q = d.rx;
  size_t n = 0;
  while (n < q.pending.size() && q.pending[n].dueMicros <= now) {
    enqueue(d, q.pending[n].bytes.data(), q.pending[n].bytes.size());
    ++n;
  }
  if (n) q.pending.erase(q.pending.begin(), q.pending.begin() + static_cast<ptrdiff_t>(n));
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

uint32_t dequeue(Device &d, uint8_t *out, uint32_t n) {
  RxQueue &q = d.rx;
  const uint32_t take = std::min(n, queuedBytes(d));
  if (take) std::memcpy(out, q.bytes.data() + q.head, take);
  q.head += take;
  compact(q);
  return take;
}

void clearQueue(RxQueue &q) {
  q.bytes.clear();
  q.head = 0;
  q.pending.clear();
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
