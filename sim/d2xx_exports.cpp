// The D2XX entry points, answered from the device model.
//
// A call on a handle runs in two steps under the model lock: the entry
// checks the handle, counts the call as in flight on it and consults the
// faults; then, after any call delay (slept without the lock), the work
// step re-checks the handle, does the work and logs the call. The window
// between the two is what lets an FT_Close on another thread see a call
// still inside the library, as it would on real hardware.
#include <algorithm>
#include <cstring>
#include <string>

#include "d2xx.h"
#include "model.h"
#include "os/os.h"
#include "scenario.h"

using namespace zrksim;

namespace {

constexpr DWORD kLibraryVersion = 0x00030216;
constexpr DWORD kDriverVersion = 0x00021224;
constexpr DWORD kTypeFT232R = 5;
constexpr DWORD kUsbId = 0x04036001;  // FTDI's vendor id 0403, product 6001
constexpr DWORD kFlagOpened = 1;
// Descriptions come from the chip's EEPROM and are short; the detail call
// gives at most this many characters, the fixed 64-byte fields of the
// list calls one fewer so their NUL fits.
constexpr size_t kDetailDescriptionChars = 64;
constexpr size_t kFieldBytes = 64;
constexpr size_t kSerialBytes = 16;
constexpr LONG kNoComPort = -1;

// One entry of FT_GetDeviceInfoList's array, as D2XX callers lay it out.
struct InfoNode {
  ULONG flags;
  ULONG type;
  ULONG id;
  DWORD locId;
  char serial[16];
  char description[64];
  FT_HANDLE handle;
};

struct Call {
  SimCall rec{};
  uint32_t handle = kNoHandle;
  FaultHits hits;
  bool raceCounted = false;

  Call(const char *fn, FT_HANDLE h) {
    scenarioOnD2xxCall();  // the first call starts a scenario's streams and clock
    std::strncpy(rec.fn, fn, sizeof rec.fn - 1);
    rec.handle = reinterpret_cast<uintptr_t>(h);
    rec.thread = os::currentThreadId();
  }
};

void keepData(SimCall &rec, const void *p, uint32_t n) {
  rec.dataLen = std::min<uint32_t>(n, sizeof rec.data);
  if (rec.dataLen) std::memcpy(rec.data, p, rec.dataLen);
}

void writeText(void *dst, const std::string &s, size_t maxChars) {
  const size_t n = std::min(s.size(), maxChars);
  std::memcpy(dst, s.data(), n);
  static_cast<char *>(dst)[n] = 0;
}

FT_HANDLE handleOut(uint32_t index) {
  return index == kNoHandle ? nullptr : reinterpret_cast<FT_HANDLE>(static_cast<uintptr_t>(handleValue(index)));
}

// ---- calls on a handle ----

bool enter(Call &c, bool closing = false) {
  uint32_t delay;
  {
    Guard g;
    Model &m = model();
    c.handle = handleIndexOf(reinterpret_cast<void *>(static_cast<uintptr_t>(c.rec.handle)));
    if (c.handle == kNoHandle || !m.handles[c.handle].open) {
      c.rec.device = c.handle == kNoHandle ? 0 : m.handles[c.handle].device;
      c.rec.status = SIM_FT_INVALID_HANDLE;
      c.rec.badHandle = 1;
      ++m.handleFaults;
      logCall(c.rec);
      return false;
    }
    HandleRec &h = m.handles[c.handle];
    if (closing && h.inFlight > 0) {
      ++m.handleFaults;
      c.raceCounted = true;
    }
    ++h.inFlight;
    c.rec.device = h.device;
    c.hits = consultFaults(c.rec.fn, h.device);
    delay = callDelay(c.rec.fn);
  }
  sleepMicros(delay);
  return true;
}

// Under the lock: the device the call may work on, or null with the status
// set. A handle closed since the entry was already counted by that close.
Device *resume(Call &c) {
  if (c.hits.fail) {
    c.rec.status = c.hits.failStatus;
    return nullptr;
  }
  const HandleRec &h = model().handles[c.handle];
  if (!h.open) {
    c.rec.status = SIM_FT_INVALID_HANDLE;
    c.rec.badHandle = 1;
    return nullptr;
  }
  Device *d = h.dead ? nullptr : findDevice(h.device);
  if (!d || !d->attached) {
    c.rec.status = SIM_FT_IO_ERROR;
    return nullptr;
  }
  promoteDue(*d, nowMicros());
  return d;
}

FT_STATUS leave(Call &c) {
  --model().handles[c.handle].inFlight;
  logCall(c.rec);
  return c.rec.status;
}

template <class Work>
FT_STATUS onHandle(Call &c, Work work) {
  if (!enter(c)) return c.rec.status;
  Guard g;
  if (Device *d = resume(c)) work(*d);
  return leave(c);
}

// ---- calls without a handle ----

template <class DeviceOf>
void enterPlain(Call &c, DeviceOf deviceOf) {
  uint32_t delay;
  {
    Guard g;
    c.rec.device = deviceOf();
    c.hits = consultFaults(c.rec.fn, c.rec.device);
    delay = callDelay(c.rec.fn);
  }
  sleepMicros(delay);
}

template <class DeviceOf, class Work>
FT_STATUS plain(Call &c, DeviceOf deviceOf, Work work) {
  enterPlain(c, deviceOf);
  Guard g;
  if (c.hits.fail)
    c.rec.status = c.hits.failStatus;
  else
    work();
  logCall(c.rec);
  return c.rec.status;
}

int numberOf(const Device *d) { return d ? d->number : 0; }

Device *attachedAtInt(int index) { return index >= 0 ? attachedAt(static_cast<uint32_t>(index)) : nullptr; }

std::string listedDescription(const Device &d) { return d.description.substr(0, kDetailDescriptionChars); }

Device *findForOpenEx(PVOID arg, DWORD flags) {
  for (Device &d : model().devices) {
    if (!d.attached) continue;
    switch (flags) {
      case FT_OPEN_BY_LOCATION:
        if (d.locId == static_cast<DWORD>(reinterpret_cast<uintptr_t>(arg))) return &d;
        break;
      case FT_OPEN_BY_SERIAL_NUMBER:
        if (d.serial == static_cast<const char *>(arg)) return &d;
        break;
      case FT_OPEN_BY_DESCRIPTION:
        if (listedDescription(d) == static_cast<const char *>(arg)) return &d;
        break;
    }
  }
  return nullptr;
}

bool validOpenExFlags(PVOID arg, DWORD flags) {
  if (flags == FT_OPEN_BY_LOCATION) return true;
  return arg && (flags == FT_OPEN_BY_SERIAL_NUMBER || flags == FT_OPEN_BY_DESCRIPTION);
}

// The handle closed last, if SIM_ReuseHandles asks for it and no call is
// still inside the simulator on it; else a new one.
uint32_t handleForOpen(Model &m) {
  const uint32_t last = m.lastClosed;
  if (m.reuseHandles && last != kNoHandle && !m.handles[last].open && m.handles[last].inFlight == 0) {
    m.lastClosed = kNoHandle;
    return last;
  }
  m.handles.emplace_back();
  return static_cast<uint32_t>(m.handles.size() - 1);
}

// One open handle per device; a new handle every time unless reuse is on.
FT_STATUS openDevice(Call &c, Device *d, FT_HANDLE *out) {
  if (!d) return SIM_FT_DEVICE_NOT_FOUND;
  if (d->openHandle != kNoHandle) return SIM_FT_DEVICE_NOT_OPENED;
  Model &m = model();
  const uint32_t k = handleForOpen(m);
  m.handles[k] = HandleRec{d->number, true, false, 0};
  d->openHandle = k;
  *out = handleOut(k);
  c.rec.args[1] = handleValue(k);
  return SIM_FT_OK;
}

// FT_ListDevices' string for a device: its serial or its description.
std::string listText(const Device &d, DWORD how) {
  return how == FT_OPEN_BY_SERIAL_NUMBER ? d.serial : listedDescription(d);
}

FT_STATUS listByIndex(PVOID arg1, PVOID arg2, DWORD how) {
  Device *d = attachedAt(static_cast<DWORD>(reinterpret_cast<uintptr_t>(arg1)));
  if (!d) return SIM_FT_DEVICE_NOT_FOUND;
  if (!arg2) return SIM_FT_INVALID_PARAMETER;
  if (how == FT_OPEN_BY_LOCATION)
    *static_cast<LPDWORD>(arg2) = d->locId;
  else
    writeText(arg2, listText(*d, how), kFieldBytes - 1);
  return SIM_FT_OK;
}

// arg1 is an array with one buffer (or location slot) per device, arg2
// receives the count, as FT_CreateDeviceInfoList would give it.
FT_STATUS listAll(PVOID arg1, PVOID arg2, DWORD how) {
  if (!arg1 || !arg2) return SIM_FT_INVALID_PARAMETER;
  DWORD n = 0;
  for (Device &d : model().devices) {
    if (!d.attached) continue;
    if (how == FT_OPEN_BY_LOCATION) {
      static_cast<LPDWORD>(arg1)[n] = d.locId;
    } else {
      char *buf = static_cast<char **>(arg1)[n];
      if (buf) writeText(buf, listText(d, how), kFieldBytes - 1);
    }
    ++n;
  }
  *static_cast<LPDWORD>(arg2) = n;
  return SIM_FT_OK;
}

void fillNode(InfoNode &node, const Device &d) {
  std::memset(&node, 0, sizeof node);
  node.flags = d.openHandle != kNoHandle ? kFlagOpened : 0;
  node.type = kTypeFT232R;
  node.id = kUsbId;
  node.locId = d.locId;
  writeText(node.serial, d.serial, sizeof node.serial - 1);
  writeText(node.description, d.description, sizeof node.description - 1);
  node.handle = handleOut(d.openHandle);
}

}  // namespace

extern "C" {

FT_STATUS D2XX_CALL FT_GetLibraryVersion(LPDWORD version) {
  Call c("FT_GetLibraryVersion", nullptr);
  return plain(
      c, [] { return 0; },
      [&] {
        if (version) *version = kLibraryVersion;
      });
}

FT_STATUS D2XX_CALL FT_CreateDeviceInfoList(LPDWORD count) {
  Call c("FT_CreateDeviceInfoList", nullptr);
  return plain(
      c, [] { return 0; },
      [&] {
        if (!count) {
          c.rec.status = SIM_FT_INVALID_PARAMETER;
          return;
        }
        const uint32_t n = attachedCount();
        *count = n;
        c.rec.count = n;
        model().listed = n;
      });
}

// Writes no more entries than the last FT_CreateDeviceInfoList counted:
// that is the size D2XX callers give the array.
FT_STATUS D2XX_CALL FT_GetDeviceInfoList(PVOID list, LPDWORD count) {
  Call c("FT_GetDeviceInfoList", nullptr);
  return plain(
      c, [] { return 0; },
      [&] {
        if (!list || !count) {
          c.rec.status = SIM_FT_INVALID_PARAMETER;
          return;
        }
        const uint32_t n = std::min(model().listed, attachedCount());
        for (uint32_t i = 0; i < n; ++i) fillNode(static_cast<InfoNode *>(list)[i], *attachedAt(i));
        *count = n;
        c.rec.count = n;
      });
}

FT_STATUS D2XX_CALL FT_GetDeviceInfoDetail(DWORD index, LPDWORD flags, LPDWORD type, LPDWORD id, LPDWORD locId,
                                        PVOID serial, PVOID description, FT_HANDLE *handle) {
  Call c("FT_GetDeviceInfoDetail", nullptr);
  c.rec.args[0] = index;
  return plain(
      c, [&] { return numberOf(attachedAt(index)); },
      [&] {
        const Device *d = attachedAt(index);
        if (!d) {
          c.rec.status = SIM_FT_DEVICE_NOT_FOUND;
          return;
        }
        if (flags) *flags = d->openHandle != kNoHandle ? kFlagOpened : 0;
        if (type) *type = kTypeFT232R;
        if (id) *id = kUsbId;
        if (locId) *locId = d->locId;
        if (serial) writeText(serial, d->serial, kSerialBytes - 1);
        if (description) writeText(description, d->description, kDetailDescriptionChars);
        if (handle) *handle = handleOut(d->openHandle);
      });
}

FT_STATUS D2XX_CALL FT_ListDevices(PVOID arg1, PVOID arg2, DWORD flags) {
  Call c("FT_ListDevices", nullptr);
  c.rec.args[0] = flags;
  const DWORD how = flags & (FT_OPEN_BY_SERIAL_NUMBER | FT_OPEN_BY_DESCRIPTION | FT_OPEN_BY_LOCATION);
  return plain(
      c, [] { return 0; },
      [&] {
        if (flags & FT_LIST_NUMBER_ONLY) {
          if (!arg1) {
            c.rec.status = SIM_FT_INVALID_PARAMETER;
            return;
          }
          c.rec.count = attachedCount();
          *static_cast<LPDWORD>(arg1) = c.rec.count;
        } else if (flags & FT_LIST_BY_INDEX) {
          c.rec.status = listByIndex(arg1, arg2, how);
        } else if (flags & FT_LIST_ALL) {
          c.rec.status = listAll(arg1, arg2, how);
        } else {
          c.rec.status = SIM_FT_INVALID_PARAMETER;
        }
      });
}

FT_STATUS D2XX_CALL FT_Open(int index, FT_HANDLE *handle) {
  Call c("FT_Open", nullptr);
  c.rec.args[0] = static_cast<uint32_t>(index);
  return plain(
      c, [&] { return numberOf(attachedAtInt(index)); },
      [&] {
        if (!handle)
          c.rec.status = SIM_FT_INVALID_PARAMETER;
        else
          c.rec.status = openDevice(c, attachedAtInt(index), handle);
      });
}

FT_STATUS D2XX_CALL FT_OpenEx(PVOID arg, DWORD flags, FT_HANDLE *handle) {
  Call c("FT_OpenEx", nullptr);
  c.rec.args[0] = flags;
  if (arg && flags != FT_OPEN_BY_LOCATION)
    keepData(c.rec, arg, static_cast<uint32_t>(strnlen(static_cast<const char *>(arg), kFieldBytes)));
  const bool valid = validOpenExFlags(arg, flags);
  return plain(
      c, [&] { return valid ? numberOf(findForOpenEx(arg, flags)) : 0; },
      [&] {
        if (!valid || !handle)
          c.rec.status = SIM_FT_INVALID_PARAMETER;
        else
          c.rec.status = openDevice(c, findForOpenEx(arg, flags), handle);
      });
}

// Closing succeeds on a handle whose device was unplugged: the host still
// has to give the handle back.
FT_STATUS D2XX_CALL FT_Close(FT_HANDLE h) {
  Call c("FT_Close", h);
  if (!enter(c, true)) return c.rec.status;
  Guard g;
  Model &m = model();
  HandleRec &rec = m.handles[c.handle];
  if (c.hits.fail) {
    c.rec.status = c.hits.failStatus;
  } else if (!rec.open) {
    c.rec.status = SIM_FT_INVALID_HANDLE;
    c.rec.badHandle = 1;
  } else {
    if (rec.inFlight > 1 && !c.raceCounted) ++m.handleFaults;
    rec.open = false;
    m.lastClosed = c.handle;
    Device *d = findDevice(rec.device);
    if (d && d->openHandle == c.handle) {
      promoteDue(*d, nowMicros());  // as every call that looks at the device
      d->openHandle = kNoHandle;
    }
  }
  return leave(c);
}

FT_STATUS D2XX_CALL FT_GetDriverVersion(FT_HANDLE h, LPDWORD version) {
  Call c("FT_GetDriverVersion", h);
  return onHandle(c, [&](Device &) {
    if (version) *version = kDriverVersion;
  });
}

FT_STATUS D2XX_CALL FT_SetBaudRate(FT_HANDLE h, ULONG baud) {
  Call c("FT_SetBaudRate", h);
  c.rec.args[0] = baud;
  return onHandle(c, [&](Device &d) { d.line.baud = baud; });
}

FT_STATUS D2XX_CALL FT_SetDataCharacteristics(FT_HANDLE h, UCHAR wordLength, UCHAR stopBits, UCHAR parity) {
  Call c("FT_SetDataCharacteristics", h);
  c.rec.args[0] = wordLength;
  c.rec.args[1] = stopBits;
  c.rec.args[2] = parity;
  return onHandle(c, [&](Device &d) {
    d.line.wordLength = wordLength;
    d.line.stopBits = stopBits;
    d.line.parity = parity;
  });
}

FT_STATUS D2XX_CALL FT_SetTimeouts(FT_HANDLE h, ULONG readMs, ULONG writeMs) {
  Call c("FT_SetTimeouts", h);
  c.rec.args[0] = readMs;
  c.rec.args[1] = writeMs;
  return onHandle(c, [&](Device &d) {
    d.line.readTimeoutMs = readMs;
    d.line.writeTimeoutMs = writeMs;
  });
}

FT_STATUS D2XX_CALL FT_SetFlowControl(FT_HANDLE h, USHORT flow, UCHAR xon, UCHAR xoff) {
  Call c("FT_SetFlowControl", h);
  c.rec.args[0] = flow;
  c.rec.args[1] = xon;
  c.rec.args[2] = xoff;
  return onHandle(c, [&](Device &d) {
    d.line.flow = flow;
    d.line.xon = xon;
    d.line.xoff = xoff;
  });
}

FT_STATUS D2XX_CALL FT_SetLatencyTimer(FT_HANDLE h, UCHAR ms) {
  Call c("FT_SetLatencyTimer", h);
  c.rec.args[0] = ms;
  return onHandle(c, [&](Device &d) { d.line.latencyMs = ms; });
}

FT_STATUS D2XX_CALL FT_SetDtr(FT_HANDLE h) {
  Call c("FT_SetDtr", h);
  return onHandle(c, [&](Device &d) { d.line.dtr = true; });
}

FT_STATUS D2XX_CALL FT_ClrDtr(FT_HANDLE h) {
  Call c("FT_ClrDtr", h);
  return onHandle(c, [&](Device &d) { d.line.dtr = false; });
}

FT_STATUS D2XX_CALL FT_SetRts(FT_HANDLE h) {
  Call c("FT_SetRts", h);
  return onHandle(c, [&](Device &d) { d.line.rts = true; });
}

FT_STATUS D2XX_CALL FT_ClrRts(FT_HANDLE h) {
  Call c("FT_ClrRts", h);
  return onHandle(c, [&](Device &d) { d.line.rts = false; });
}

FT_STATUS D2XX_CALL FT_Write(FT_HANDLE h, LPVOID buffer, DWORD n, LPDWORD written) {
  Call c("FT_Write", h);
  c.rec.args[0] = n;
  if (buffer) keepData(c.rec, buffer, n);
  return onHandle(c, [&](Device &d) {
    if (!written || (!buffer && n)) {
      c.rec.status = SIM_FT_INVALID_PARAMETER;
      return;
    }
    *written = n;
    c.rec.count = n;
    d.bytesWritten += n;
    respond(d, static_cast<const uint8_t *>(buffer), n, nowMicros());
  });
}

// Never blocks: a real FT_Read would wait up to its read timeout for the
// bytes asked, but the host reads what the queue status reported.
FT_STATUS D2XX_CALL FT_Read(FT_HANDLE h, LPVOID buffer, DWORD n, LPDWORD got) {
  Call c("FT_Read", h);
  c.rec.args[0] = n;
  return onHandle(c, [&](Device &d) {
    if (!got || (!buffer && n)) {
      c.rec.status = SIM_FT_INVALID_PARAMETER;
      return;
    }
    const uint32_t want = c.hits.shortRead ? std::min<uint32_t>(n, c.hits.maxBytes) : n;
    const uint32_t moved = dequeue(d, static_cast<uint8_t *>(buffer), want);
    *got = moved;
    c.rec.count = moved;
    keepData(c.rec, buffer, moved);
    if (c.hits.readStatus) c.rec.status = c.hits.readStatusValue;
  });
}

FT_STATUS D2XX_CALL FT_GetQueueStatus(FT_HANDLE h, LPDWORD rxBytes) {
  Call c("FT_GetQueueStatus", h);
  return onHandle(c, [&](Device &d) {
    if (!rxBytes) {
      c.rec.status = SIM_FT_INVALID_PARAMETER;
      return;
    }
    c.rec.count = queuedBytes(d);
    *rxBytes = c.rec.count;
  });
}

FT_STATUS D2XX_CALL FT_GetStatus(FT_HANDLE h, LPDWORD rxBytes, LPDWORD txBytes, LPDWORD events) {
  Call c("FT_GetStatus", h);
  return onHandle(c, [&](Device &d) {
    c.rec.count = queuedBytes(d);
    if (rxBytes) *rxBytes = c.rec.count;
    if (txBytes) *txBytes = 0;  // writes complete at once
    if (events) *events = 0;
  });
}

// Purging RX drops what has arrived; a reply the device is still sending
// arrives afterwards, as it would on the wire.
FT_STATUS D2XX_CALL FT_Purge(FT_HANDLE h, ULONG mask) {
  Call c("FT_Purge", h);
  c.rec.args[0] = mask;
  return onHandle(c, [&](Device &d) {
    if (mask & FT_PURGE_RX) purgeReceived(d);
  });
}

FT_STATUS D2XX_CALL FT_GetComPortNumber(FT_HANDLE h, LPLONG port) {
  Call c("FT_GetComPortNumber", h);
  return onHandle(c, [&](Device &) {
    if (port) *port = kNoComPort;
  });
}

FT_STATUS D2XX_CALL FT_GetModemStatus(FT_HANDLE h, PULONG status) {
  Call c("FT_GetModemStatus", h);
  return onHandle(c, [&](Device &) {
    if (status) *status = 0;
  });
}

// The EEPROM is not modelled: reading leaves the caller's record as it is.
FT_STATUS D2XX_CALL FT_EE_Read(FT_HANDLE h, PVOID) {
  Call c("FT_EE_Read", h);
  return onHandle(c, [](Device &) {});
}

FT_STATUS D2XX_CALL FT_EE_Program(FT_HANDLE h, PVOID) {
  Call c("FT_EE_Program", h);
  return onHandle(c, [](Device &) {});
}

}  // extern "C"
