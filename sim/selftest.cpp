// Self-test of the simulator, through its exports only: loads
// partial/ftd2xx.dll and ftd2xx.dll (on Linux partial/libftd2xx.so and
// libftd2xx.so) from its own folder and drives them as a host program
// would. Prints "N passed, N failed"; exit code 1 on any failure.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "d2xx.h"
#include "os/loader.h"
#include "zrksim_client.h"

namespace {

// ---- reporting ----

int g_passed = 0;
int g_failed = 0;
const char *g_group = "";

__attribute__((format(printf, 2, 3))) bool expect(bool ok, const char *fmt, ...) {
  if (ok) {
    ++g_passed;
    return true;
  }
  ++g_failed;
  std::printf("FAIL [%s] ", g_group);
  va_list ap;
  va_start(ap, fmt);
  std::vprintf(fmt, ap);
  va_end(ap);
  std::printf("\n");
  return false;
}

// ---- binding ----

struct D2xx {
#define X(name, params) decltype(&::name) name = nullptr;
  ZRKSIM_D2XX_FUNCTIONS(X)
#undef X
};

const char *const kFtNames[] = {
#define X(name, params) #name,
    ZRKSIM_D2XX_FUNCTIONS(X)
#undef X
};
constexpr int kFtCount = sizeof kFtNames / sizeof kFtNames[0];

using zrksim::loader::Library;

template <class F>
void bindOne(Library m, const char *name, F &out) {
  out = reinterpret_cast<F>(zrksim::loader::find(m, name));
}

bool bindD2xx(Library m, D2xx &ft) {
#define X(name, params) bindOne(m, #name, ft.name);
  ZRKSIM_D2XX_FUNCTIONS(X)
#undef X
  bool ok = true;
#define X(name, params) ok = ok && ft.name != nullptr;
  ZRKSIM_D2XX_FUNCTIONS(X)
#undef X
  return ok;
}

ZrkSim sim;
D2xx ft;

// ---- helpers ----

uint64_t nowUs() {
  using namespace std::chrono;
  return static_cast<uint64_t>(duration_cast<microseconds>(steady_clock::now().time_since_epoch()).count());
}

void sleepMs(uint32_t ms) { std::this_thread::sleep_for(std::chrono::milliseconds(ms)); }

// DWORD and ULONG (FT_STATUS) are unsigned long on Windows and unsigned
// int on Linux: printed through this, one format (%lu) fits both.
unsigned long ul(ULONG v) { return v; }

std::string frame(const std::string &command) {
  std::string f = "!001:" + command + "\r";
  f.push_back('\0');
  return f;
}

FT_STATUS writeBytes(FT_HANDLE h, const std::string &bytes) {
  DWORD written = 0;
  return ft.FT_Write(h, const_cast<char *>(bytes.data()), static_cast<DWORD>(bytes.size()), &written);
}

DWORD queued(FT_HANDLE h) {
  DWORD n = 0xDEAD;
  ft.FT_GetQueueStatus(h, &n);
  return n;
}

std::string drain(FT_HANDLE h) {
  std::string s(queued(h), '\0');
  DWORD got = 0;
  if (!s.empty()) ft.FT_Read(h, s.data(), static_cast<DWORD>(s.size()), &got);
  s.resize(got);
  return s;
}

FT_HANDLE openAt(int index) {
  FT_HANDLE h = nullptr;
  ft.FT_Open(index, &h);
  return h;
}

// The newest log entry of fn, or an entry with an empty name.
SimCall lastCall(const char *fn) {
  SimCall c{};
  for (uint32_t i = sim.LogCount(); i-- > 0;) {
    sim.LogGet(i, &c);
    if (std::strcmp(c.fn, fn) == 0) return c;
  }
  return SimCall{};
}

struct Decoded {
  int channel;
  float value;
};

// Independent of the simulator's encoder: rebuilds the float from the
// seven low bits of bytes 1..4 and the top bits kept in byte 0.
bool decodeFrame(const uint8_t *f, Decoded &out) {
  if (!(f[0] & 0x80) || f[5] != 0) return false;
  uint32_t bits = 0;
  for (int i = 0; i < 4; ++i) {
    if (f[1 + i] & 0x80) return false;
    const uint32_t top = (f[0] >> (3 - i)) & 1u;
    bits |= (static_cast<uint32_t>(f[1 + i]) | top << 7) << (8 * i);
  }
  out.channel = ((f[0] >> 4) & 7) + 1;
  std::memcpy(&out.value, &bits, sizeof bits);
  return true;
}

std::vector<Decoded> decodeAll(const std::string &bytes, bool &clean) {
  std::vector<Decoded> v;
  clean = bytes.size() % 6 == 0;
  for (size_t i = 0; i + 6 <= bytes.size(); i += 6) {
    Decoded d;
    clean = decodeFrame(reinterpret_cast<const uint8_t *>(bytes.data()) + i, d) && clean;
    v.push_back(d);
  }
  return v;
}

// A fresh simulator with `n` devices named "ZRK-8 #k". Most groups check
// exact queue contents right after a call, so they take immediate delivery.
void freshDevices(int n, int delivery = SIM_DELIVERY_IMMEDIATE) {
  sim.Reset();
  sim.SetDelivery(0, delivery, 0);
  for (int k = 1; k <= n; ++k) {
    char name[32];
    std::snprintf(name, sizeof name, "ZRK-8 #%d", k);
    sim.AddDevice(name);
  }
}

// ---- tests ----

void testPartialExports(Library partial) {
  g_group = "exports";
  D2xx p{};
  expect(!bindD2xx(partial, p) && p.FT_SetDtr == nullptr, "partial DLL lacks FT_SetDtr");
  int present = 0;
  for (const char *name : kFtNames) present += zrksim::loader::find(partial, name) ? 1 : 0;
  expect(present == kFtCount - 1, "partial DLL has the other %d (has %d)", kFtCount - 1, present);
  ZrkSim ps;
  expect(ps.bind(partial), "partial DLL still has every SIM_ export");
}

void testExports(Library full) {
  g_group = "exports";
  for (const char *name : kFtNames) expect(zrksim::loader::find(full, name) != nullptr, "%s exported", name);
  expect(zrksim::loader::find(full, "FT_Open@8") == nullptr && zrksim::loader::find(full, "_FT_Open@8") == nullptr,
         "names are not decorated");
}

void testEncode() {
  g_group = "encode";
  struct Case {
    int channel;
    float value;
    uint8_t bytes[6];
  };
  const Case cases[] = {
      {8, 123.456f, {0xF6, 0x79, 0x69, 0x76, 0x42, 0x00}},
      {1, -1.0f, {0x83, 0x00, 0x00, 0x00, 0x3F, 0x00}},
      {3, 1.5f, {0xA2, 0x00, 0x00, 0x40, 0x3F, 0x00}},
  };
  for (const Case &c : cases) {
    uint8_t out[6];
    sim.EncodeFrame(c.channel, c.value, out);
    expect(std::memcmp(out, c.bytes, 6) == 0, "ch %d %g -> %02X %02X %02X %02X %02X %02X", c.channel, c.value, out[0],
           out[1], out[2], out[3], out[4], out[5]);
  }
  // Every bit pattern class must survive the round trip on every channel.
  const uint32_t patterns[] = {0x00000000, 0x80000000, 0x00000001, 0x7F800000,
                               0xFF800000, 0x7FC00001, 0xFFFFFFFF, 0x80808080};
  for (int ch = 1; ch <= 8; ++ch) {
    for (uint32_t bits : patterns) {
      float v;
      std::memcpy(&v, &bits, 4);
      uint8_t out[6];
      sim.EncodeFrame(ch, v, out);
      Decoded d{};
      uint32_t back = 0;
      const bool ok = decodeFrame(out, d);
      std::memcpy(&back, &d.value, 4);
      expect(ok && d.channel == ch && back == bits, "round trip ch %d bits %08X", ch, static_cast<unsigned>(bits));
    }
  }
}

void testEnumeration() {
  g_group = "enumeration";
  sim.Reset();
  const std::string longName(100, 'L');
  sim.AddDevice("ZRK-8 A");
  sim.AddDevice("ZRK-8 B");
  const int third = sim.AddDevice(longName.c_str());
  expect(third == 3, "devices are numbered from 1 in order (got %d)", third);

  DWORD n = 0;
  expect(ft.FT_CreateDeviceInfoList(&n) == 0 && n == 3, "three devices listed (%lu)", ul(n));

  char desc[512];
  char serial[16];
  DWORD flags = 9, type = 0, id = 0, loc = 0;
  FT_HANDLE h = reinterpret_cast<FT_HANDLE>(1);
  FT_STATUS st = ft.FT_GetDeviceInfoDetail(1, &flags, &type, &id, &loc, serial, desc, &h);
  expect(st == 0 && std::strcmp(desc, "ZRK-8 B") == 0 && std::strcmp(serial, "ZS000002") == 0,
         "detail of index 1: '%s' '%s'", desc, serial);
  expect(flags == 0 && h == nullptr, "closed device: no opened flag, null handle");
  expect(ft.FT_GetDeviceInfoDetail(0, nullptr, nullptr, nullptr, nullptr, nullptr, desc, nullptr) == 0 &&
             std::strcmp(desc, "ZRK-8 A") == 0,
         "null outputs are skipped");

  std::memset(desc, 'x', sizeof desc);
  ft.FT_GetDeviceInfoDetail(2, nullptr, nullptr, nullptr, nullptr, nullptr, desc, nullptr);
  expect(std::strlen(desc) == 64 && desc[65] == 'x', "long description cut to 64 characters");
  expect(ft.FT_GetDeviceInfoDetail(3, nullptr, nullptr, nullptr, nullptr, nullptr, desc, nullptr) ==
             SIM_FT_DEVICE_NOT_FOUND,
         "index past the end: not found");

  // Unplugging the middle device shifts the later ones down one index.
  sim.Unplug(2);
  ft.FT_CreateDeviceInfoList(&n);
  ft.FT_GetDeviceInfoDetail(1, nullptr, nullptr, nullptr, nullptr, serial, nullptr, nullptr);
  expect(n == 2 && std::strcmp(serial, "ZS000003") == 0, "unplugged device leaves the list");
  sim.Replug(2);
  ft.FT_CreateDeviceInfoList(&n);
  ft.FT_GetDeviceInfoDetail(1, nullptr, nullptr, nullptr, nullptr, serial, nullptr, nullptr);
  expect(n == 3 && std::strcmp(serial, "ZS000002") == 0, "replugged device back at its place");

  FT_HANDLE a = openAt(0);
  FT_HANDLE again = reinterpret_cast<FT_HANDLE>(7);
  expect(a != nullptr, "FT_Open(0) gives a handle");
  expect(ft.FT_Open(0, &again) == SIM_FT_DEVICE_NOT_OPENED && again == reinterpret_cast<FT_HANDLE>(7),
         "second open of the same device refused, output untouched");
  FT_HANDLE b = openAt(1);
  expect(b != nullptr && b != a, "other device opens with a distinct handle");
  ft.FT_GetDeviceInfoDetail(0, &flags, nullptr, nullptr, nullptr, nullptr, nullptr, &h);
  expect((flags & 1) && h == a, "detail reports the open handle");

  FT_HANDLE bySerial = nullptr;
  expect(ft.FT_OpenEx(const_cast<char *>("ZS000003"), FT_OPEN_BY_SERIAL_NUMBER, &bySerial) == 0 && bySerial != nullptr,
         "FT_OpenEx by serial");
  FT_HANDLE none = nullptr;
  expect(ft.FT_OpenEx(const_cast<char *>("nope"), FT_OPEN_BY_DESCRIPTION, &none) == SIM_FT_DEVICE_NOT_FOUND,
         "FT_OpenEx of an unknown description");

  // Handles are never reused, not even after closing or a reset.
  ft.FT_Close(a);
  FT_HANDLE a2 = openAt(0);
  expect(a2 != a && a2 != b && a2 != bySerial, "reopen gives a new handle");
  const uintptr_t v = reinterpret_cast<uintptr_t>(a2);
  expect(v <= 0xFFFFFFFFu, "handle value fits 32 bits");
  sim.Reset();
  sim.AddDevice("after reset");
  FT_HANDLE c = openAt(0);
  expect(c != a && c != a2 && c != b, "handle after reset is new");
  DWORD q;
  expect(ft.FT_GetQueueStatus(a2, &q) == SIM_FT_INVALID_HANDLE, "reset invalidates open handles");

  // Unless asked to reuse them, as real D2XX may.
  sim.ReuseHandles(1);
  ft.FT_Close(c);
  FT_HANDLE c2 = openAt(0);
  expect(c2 == c && ft.FT_GetQueueStatus(c2, &q) == 0, "reuse hands back the handle closed last");
  sim.Reset();
  sim.AddDevice("after reset");
  c = openAt(0);
  ft.FT_Close(c);
  expect(openAt(0) != c, "a reset ends the reuse");
}

void testHandles() {
  g_group = "handles";
  freshDevices(1);
  FT_HANDLE h = openAt(0);
  ft.FT_Close(h);
  sim.LogClear();

  struct Case {
    const char *fn;
    FT_STATUS (*call)(FT_HANDLE);
  };
  static const Case cases[] = {
      {"FT_Read",
       [](FT_HANDLE x) {
         char b[4];
         DWORD g = 0;
         return ft.FT_Read(x, b, 4, &g);
       }},
      {"FT_Write", [](FT_HANDLE x) { return writeBytes(x, "abc"); }},
      {"FT_GetQueueStatus",
       [](FT_HANDLE x) {
         DWORD n;
         return ft.FT_GetQueueStatus(x, &n);
       }},
      {"FT_Purge", [](FT_HANDLE x) { return ft.FT_Purge(x, 1); }},
      {"FT_SetBaudRate", [](FT_HANDLE x) { return ft.FT_SetBaudRate(x, 9600); }},
      {"FT_Close", [](FT_HANDLE x) { return ft.FT_Close(x); }},
  };
  const FT_HANDLE stale[] = {h, reinterpret_cast<FT_HANDLE>(0x1234), nullptr,
                             reinterpret_cast<FT_HANDLE>(0x5A000000 + 0x10 * 100000)};
  uint32_t expected = 0;
  for (FT_HANDLE x : stale) {
    for (const Case &c : cases) {
      const FT_STATUS st = c.call(x);
      ++expected;
      const SimCall rec = lastCall(c.fn);
      // A closed handle still names its device in the log; a made-up one none.
      const int device = x == h ? 1 : 0;
      expect(st == SIM_FT_INVALID_HANDLE && rec.badHandle == 1 && rec.status == st &&
                 rec.handle == reinterpret_cast<uintptr_t>(x) && rec.device == device,
             "%s on handle %p: status %lu, logged bad %u device %d", c.fn, x, ul(st), rec.badHandle, rec.device);
    }
  }
  expect(sim.HandleFaults() == expected, "each stale call counted (%u of %u)", sim.HandleFaults(), expected);
}

void testUnplug() {
  g_group = "unplug";
  freshDevices(1);
  FT_HANDLE h = openAt(0);
  sim.Push(1, "hello", 5);
  sim.Unplug(1);

  struct Case {
    const char *fn;
    FT_STATUS (*call)(FT_HANDLE);
  };
  static const Case cases[] = {
      {"FT_GetQueueStatus",
       [](FT_HANDLE x) {
         DWORD n;
         return ft.FT_GetQueueStatus(x, &n);
       }},
      {"FT_Read",
       [](FT_HANDLE x) {
         char b[8];
         DWORD g = 0;
         return ft.FT_Read(x, b, 8, &g);
       }},
      {"FT_Write", [](FT_HANDLE x) { return writeBytes(x, frame("GAIN?")); }},
      {"FT_Purge", [](FT_HANDLE x) { return ft.FT_Purge(x, 3); }},
      {"FT_SetBaudRate", [](FT_HANDLE x) { return ft.FT_SetBaudRate(x, 115200); }},
      {"FT_SetLatencyTimer", [](FT_HANDLE x) { return ft.FT_SetLatencyTimer(x, 2); }},
      {"FT_SetDtr", [](FT_HANDLE x) { return ft.FT_SetDtr(x); }},
      {"FT_GetStatus",
       [](FT_HANDLE x) {
         DWORD a, b, c;
         return ft.FT_GetStatus(x, &a, &b, &c);
       }},
  };
  for (const Case &c : cases) {
    const FT_STATUS st = c.call(h);
    expect(st == SIM_FT_IO_ERROR, "%s on an unplugged device: %lu", c.fn, ul(st));
  }
  DWORD n = 9;
  ft.FT_CreateDeviceInfoList(&n);
  expect(n == 0, "unplugged device not listed");
  expect(sim.Push(1, "x", 1) == 0, "push to an unplugged device is discarded");

  sim.Replug(1);
  for (const Case &c : cases) expect(c.call(h) == SIM_FT_IO_ERROR, "%s: old handle stays dead", c.fn);
  FT_HANDLE fresh = openAt(0);
  expect(fresh != nullptr && fresh != h, "replugged device opens anew");
  expect(queued(fresh) == 0, "queue emptied by the unplug");
  expect(writeBytes(fresh, frame("GAIN?")) == 0 && drain(fresh) == "2.0\r", "new handle works");
  expect(ft.FT_Close(h) == 0, "closing the dead handle succeeds");
  expect(ft.FT_Close(fresh) == 0, "closing the new handle succeeds");
  expect(sim.HandleFaults() == 0, "no handle faults (%u)", sim.HandleFaults());
}

void testFaults() {
  g_group = "faults";
  freshDevices(2);
  FT_HANDLE h1 = openAt(0);
  FT_HANDLE h2 = openAt(1);
  sim.Push(1, "0123456789", 10);

  // nth 2: only the second matching call from now on fails.
  expect(sim.FailCall("FT_GetQueueStatus", 1, 2, SIM_FT_IO_ERROR) == 0, "arm nth 2");
  FT_STATUS got[4];
  DWORD out[4];
  for (int i = 0; i < 4; ++i) {
    out[i] = 0xAAAA;
    got[i] = ft.FT_GetQueueStatus(h1, &out[i]);
    if (i == 0) ft.FT_GetQueueStatus(h2, &out[3]);  // another device: not counted
  }
  expect(got[0] == 0 && got[1] == SIM_FT_IO_ERROR && got[2] == 0 && got[3] == 0,
         "nth 2 fails exactly the 2nd call: %lu %lu %lu %lu", ul(got[0]), ul(got[1]), ul(got[2]), ul(got[3]));
  expect(out[1] == 0xAAAA && out[0] == 10, "failing call leaves its output untouched");

  // nth 0: every call, until cleared.
  sim.FailCall("FT_Read", 1, 0, SIM_FT_OTHER_ERROR);
  char buf[16];
  DWORD n = 77;
  int failures = 0;
  for (int i = 0; i < 3; ++i) failures += ft.FT_Read(h1, buf, 4, &n) == SIM_FT_OTHER_ERROR ? 1 : 0;
  expect(failures == 3 && n == 77 && queued(h1) == 10, "failing read moves nothing");
  expect(lastCall("FT_Read").count == 0, "failing read logs count 0");
  sim.ClearFaults();
  expect(ft.FT_Read(h1, buf, 2, &n) == 0 && n == 2, "cleared faults let reads through");

  // Device 0 matches calls that address no device.
  sim.FailCall("FT_CreateDeviceInfoList", 0, 1, SIM_FT_INSUFFICIENT_RESOURCES);
  DWORD count = 55;
  expect(ft.FT_CreateDeviceInfoList(&count) == SIM_FT_INSUFFICIENT_RESOURCES && count == 55,
         "device 0 fault on a device-less call");
  expect(ft.FT_CreateDeviceInfoList(&count) == 0 && count == 2, "one-shot fault is spent");

  // Failing FT_Open issues no handle.
  ft.FT_Close(h2);
  sim.FailCall("FT_Open", 2, 1, SIM_FT_DEVICE_NOT_FOUND);
  FT_HANDLE h = nullptr;
  expect(ft.FT_Open(1, &h) == SIM_FT_DEVICE_NOT_FOUND && h == nullptr, "FT_Open fault on device 2");
  expect(ft.FT_Open(1, &h) == 0 && h != nullptr, "next FT_Open succeeds");
  h2 = h;

  // Short and status-only read faults do their work.
  sim.ShortRead(1, 0, 3);
  expect(ft.FT_Read(h1, buf, 8, &n) == 0 && n == 3 && std::memcmp(buf, "234", 3) == 0,
         "short read gives at most 3 (%lu)", ul(n));
  sim.ClearFaults();
  sim.ReadStatus(1, 1, SIM_FT_IO_ERROR);
  const FT_STATUS st = ft.FT_Read(h1, buf, 16, &n);
  const SimCall rec = lastCall("FT_Read");
  expect(st == SIM_FT_IO_ERROR && n == 5 && std::memcmp(buf, "56789", 5) == 0,
         "read status fault returns 4 with the bytes (%lu, %lu)", ul(st), ul(n));
  expect(rec.status == SIM_FT_IO_ERROR && rec.count == 5 && rec.dataLen == 5, "logged with its data");
  expect(ft.FT_Read(h1, buf, 16, &n) == 0, "read status fault spent");

  const int bad[] = {sim.FailCall("FT_Nope", 0, 0, 1), sim.FailCall(nullptr, 0, 0, 1),
                     sim.FailCall("FT_Read", 0, -1, 1), sim.SetCallDelay("ft_read", 5)};
  for (int r : bad) expect(r == -1, "bad fault arguments refused");
  sim.ClearFaults();
}

void testResponder() {
  g_group = "responder";
  freshDevices(1);
  FT_HANDLE h = openAt(0);
  struct Case {
    const char *command;
    const char *reply;
  };
  const Case cases[] = {
      {"GAIN?", "2.0\r"},  {"OFFS?", "0.5\r"}, {"RATE=100", "\r"}, {"RATE?", "100\r"}, {"GAIN=1.25", "\r"},
      {"GAIN?", "1.25\r"}, {"NOPE?", "?\r"},   {"RST", "\r"},      {"", "\r"},         {"HELLO", "?\r"},
      {"=5", "?\r"},       {"?", "?\r"},       {"A=B=C", "\r"},    {"A?", "B=C\r"},
  };
  for (const Case &c : cases) {
    writeBytes(h, frame(c.command));
    const std::string r = drain(h);
    expect(r == c.reply, "'%s' answered '%s'", c.command, r.c_str());
  }
  char value[8];
  expect(sim.GetSetting(1, "RATE", value, sizeof value) == 3 && std::strcmp(value, "100") == 0,
         "stored setting readable");
  expect(sim.GetSetting(1, "GAIN", value, 3) == 4 && std::strcmp(value, "1.") == 0,
         "setting cut to the buffer, full length returned");
  expect(sim.GetSetting(1, "MISSING", value, sizeof value) == -1, "unknown setting");

  std::string twoFrames = frame("GAIN?") + frame("OFFS?");
  const std::string notFrames[] = {"!001:GAIN?\r", "!002:GAIN?" + std::string("\r\0", 2), twoFrames,
                                   "GAIN?" + std::string("\r\0", 2), frame("GAIN?") + '\0'};
  for (const std::string &w : notFrames) {
    DWORD written = 0;
    ft.FT_Write(h, const_cast<char *>(w.data()), static_cast<DWORD>(w.size()), &written);
    expect(written == w.size() && queued(h) == 0, "no answer to a write that is not one frame (%u bytes)",
           static_cast<unsigned>(w.size()));
  }
}

// Polls the queue every millisecond and records when its size changed.
struct Arrival {
  uint64_t atUs;
  DWORD bytes;
};
std::vector<Arrival> watchQueue(FT_HANDLE h, uint64_t startUs, DWORD until, uint32_t timeoutMs) {
  std::vector<Arrival> seen;
  DWORD last = 0;
  while (nowUs() - startUs < timeoutMs * 1000ull) {
    const DWORD n = queued(h);
    if (n != last) seen.push_back(Arrival{nowUs() - startUs, n});
    last = n;
    if (n >= until) break;
    sleepMs(1);
  }
  return seen;
}

void testScriptedReplies() {
  g_group = "scripted";
  freshDevices(2);
  FT_HANDLE h = openAt(0);
  const char id[] = "ZRK-1234\r";
  sim.SetReply(1, "ID?", id, 9, 30, 3);
  const uint64_t t0 = nowUs();
  writeBytes(h, frame("ID?"));
  expect(queued(h) == 0, "nothing before the delay");
  // The poll may miss a step when this thread is descheduled, so only the
  // piece boundaries and the gaps between what it saw are checked.
  const std::vector<Arrival> seen = watchQueue(h, t0, 9, 1000);
  bool boundaries = seen.size() >= 2 && seen.back().bytes == 9;
  for (const Arrival &a : seen) boundaries = boundaries && a.bytes % 3 == 0;
  expect(boundaries, "reply seen growing in 3-byte pieces (%u steps)", static_cast<unsigned>(seen.size()));
  // A poll sees a piece late when this thread runs late, never early:
  // piece k (from 0) is due 30 + 5k ms after the write, and no look may
  // find it before that (less a millisecond of the two clocks' rounding).
  for (const Arrival &a : seen) {
    if (!boundaries) break;
    const uint64_t due = 30000 + (a.bytes / 3 - 1) * 5000;
    expect(a.atUs + 1000 >= due, "%u bytes seen at %llu us, not before %llu us", static_cast<unsigned>(a.bytes),
           static_cast<unsigned long long>(a.atUs), static_cast<unsigned long long>(due));
  }
  expect(drain(h) == id, "reply bytes in order");

  // A purge drops what has arrived, not what the device is still sending.
  sim.SetReply(1, "ID?", id, 9, 20, 1);
  writeBytes(h, frame("ID?"));
  ft.FT_Purge(h, FT_PURGE_RX | FT_PURGE_TX);
  sleepMs(40);
  expect(drain(h) == id, "reply still on its way survives the purge");

  sim.SetReply(1, "PING", nullptr, 0, SIM_SILENT, 0);
  writeBytes(h, frame("PING"));
  sleepMs(40);
  expect(queued(h) == 0, "silent command never answered");

  // Device 0 scripts every device; a device's own script wins.
  sim.SetReply(0, "WHO?", "any\r", 4, 0, 1);
  sim.SetReply(2, "WHO?", "two\r", 4, 0, 1);
  FT_HANDLE h2 = openAt(1);
  writeBytes(h, frame("WHO?"));
  writeBytes(h2, frame("WHO?"));
  expect(drain(h) == "any\r" && drain(h2) == "two\r", "any-device script and own script");

  sim.SetReply(1, "GAIN?", "9\r", 2, 0, 0);
  writeBytes(h, frame("GAIN?"));
  expect(drain(h) == "9\r", "script overrides the default personality");
  sim.SetReply(1, "GAIN?", "8\r", 2, 0, 0);
  writeBytes(h, frame("GAIN?"));
  expect(drain(h) == "8\r", "a new script replaces the old");

  freshDevices(1);
  h = openAt(0);
  writeBytes(h, frame("GAIN?"));
  writeBytes(h, frame("WHO?"));
  expect(drain(h) == "2.0\r?\r", "reset restores the default personality");
}

void testQueue() {
  g_group = "queue";
  freshDevices(1);
  FT_HANDLE h = openAt(0);
  sim.SetQueueLimit(1, 10);
  expect(sim.Push(1, "0123456789ABCDEF", 16) == 10 && sim.Dropped(1) == 6, "overflow dropped and counted");
  char buf[32];
  DWORD n = 0;
  ft.FT_Read(h, buf, 4, &n);
  expect(n == 4 && std::memcmp(buf, "0123", 4) == 0, "read takes what was asked");
  ft.FT_Read(h, buf, 32, &n);
  expect(n == 6 && std::memcmp(buf, "456789", 6) == 0, "read returns what is there, at once");
  expect(ft.FT_Read(h, buf, 32, &n) == 0 && n == 0, "empty read returns 0 bytes, FT_OK");
  DWORD rx = 1, tx = 1, ev = 1;
  sim.Push(1, "abc", 3);
  expect(ft.FT_GetStatus(h, &rx, &tx, &ev) == 0 && rx == 3 && sim.QueueBytes(1) == 3, "status counts");
  ft.FT_Purge(h, FT_PURGE_RX);
  expect(queued(h) == 0, "purge empties the queue");

  // Stream frames and replies share the queue in arrival order.
  sim.SetQueueLimit(1, 1u << 20);
  sim.StreamBurst(1, 2);
  writeBytes(h, frame("GAIN?"));
  sim.StreamBurst(1, 1);
  const std::string all = drain(h);
  bool clean = false;
  expect(all.size() == 22 && all.substr(12, 4) == "2.0\r" && decodeAll(all.substr(0, 12), clean).size() == 2 && clean &&
             decodeAll(all.substr(16), clean).size() == 1 && clean,
         "frames, reply, frame in order");
}

void testStreamSequence() {
  g_group = "stream";
  freshDevices(1);
  FT_HANDLE h = openAt(0);
  // A rate so low that the clock adds nothing while the burst is checked.
  sim.StreamStart(1, 1e-3, 0xA5, SIM_WAVE_SEQUENCE, 0);
  sim.StreamBurst(1, 12);
  bool clean = false;
  std::vector<Decoded> v = decodeAll(drain(h), clean);
  const int channels[] = {1, 3, 6, 8};
  bool ok = clean && v.size() == 12;
  for (size_t i = 0; ok && i < v.size(); ++i)
    ok = v[i].channel == channels[i % 4] && v[i].value == static_cast<float>(i / 4);
  expect(ok, "sequence cycles over channels 1,3,6,8 carrying 0,1,2");
  expect(sim.StreamSent(1) == 12, "burst counted as sent");

  sim.StreamStart(1, 1e-3, 0x01, SIM_WAVE_SEQUENCE, 0);
  sim.StreamBurst(1, 1);
  v = decodeAll(drain(h), clean);
  expect(v.size() == 1 && v[0].value == 0.0f && sim.StreamSent(1) == 1, "restart begins at 0");

  const int bad[] = {sim.StreamStart(1, 0, 1, 0, 0), sim.StreamStart(1, 100, 0, 0, 0),
                     sim.StreamStart(1, 100, 0x100, 0, 0), sim.StreamStart(1, 100, 1, 7, 0),
                     sim.StreamStart(9, 100, 1, 0, 0)};
  for (int r : bad) expect(r == -1, "bad stream arguments refused");

  // maxFrames stops the stream at exactly that many frames.
  sim.StreamStart(1, 20000, 0x03, SIM_WAVE_SEQUENCE, 500);
  sleepMs(150);
  const uint64_t sent = sim.StreamSent(1);
  expect(sent == 500 && queued(h) == 3000, "maxFrames 500: sent %llu", static_cast<unsigned long long>(sent));
  v = decodeAll(drain(h), clean);
  expect(clean && v.size() == 500 && v[499].channel == 2 && v[499].value == 249.0f, "last frame ch 2 value 249");

  // Demo waves stay in a small range and differ between channels.
  sim.StreamStart(1, 1e-3, 0xFF, SIM_WAVE_DEMO, 0);
  sim.StreamBurst(1, 8 * 200);
  v = decodeAll(drain(h), clean);
  bool inRange = clean && v.size() == 1600;
  bool ch2Square = true;
  for (const Decoded &d : v) {
    inRange = inRange && std::isfinite(d.value) && std::fabs(d.value) <= 10.0f;
    if (d.channel == 2) ch2Square = ch2Square && std::fabs(d.value) == 1.5f;
  }
  expect(inRange, "demo values finite and within a few units");
  expect(ch2Square, "channel 2 is a square wave");
  float first[8] = {};
  for (int i = 0; i < 8 && i < static_cast<int>(v.size()); ++i) first[v[i].channel - 1] = v[i].value;
  expect(first[0] != first[6] && first[3] != first[7], "channels carry different waves");
  sim.StreamStop(1);
}

void testStreamRate() {
  g_group = "stream rate";
  freshDevices(1);
  FT_HANDLE h = openAt(0);
  sim.LogIdlePolls(0);
  const double rate = 15360;
  const uint64_t t0 = nowUs();
  sim.StreamStart(1, rate, 0xFF, SIM_WAVE_SEQUENCE, 0);
  // Watch the queue grow. Between two looks it may gain what was due in
  // that time, and a margin; more is a burst.
  bool burst = false;
  DWORD last = 0;
  uint64_t lastAt = t0;
  while (nowUs() - t0 < 1000000) {
    const DWORD n = queued(h);
    const uint64_t at = nowUs();
    const double allowed = 6 * rate * (static_cast<double>(at - lastAt) / 1e6 + 0.021) + 6 * 16;
    burst = burst || static_cast<double>(n - last) > allowed;
    last = n;
    lastAt = at;
    sleepMs(1);
  }
  const uint64_t elapsed = nowUs() - t0;
  sim.StreamStop(1);
  const uint64_t sent = sim.StreamSent(1);
  const double expected = rate * static_cast<double>(elapsed) / 1e6;
  expect(sent > expected * 0.75 && sent < expected * 1.05, "sent %llu in %.3f s, expected about %.0f",
         static_cast<unsigned long long>(sent), static_cast<double>(elapsed) / 1e6, expected);
  expect(!burst, "frames arrive paced, not in bursts");
  bool clean = false;
  std::vector<Decoded> v = decodeAll(drain(h), clean);
  bool ordered = clean && v.size() == sent;
  for (size_t i = 0; ordered && i < v.size(); ++i)
    ordered = v[i].channel == static_cast<int>(i % 8) + 1 && v[i].value == static_cast<float>(i / 8);
  expect(ordered, "all %llu frames queued in order", static_cast<unsigned long long>(sent));

  // Unplug pauses the stream; replug resumes the same sequence.
  sim.StreamStart(1, 5000, 0x01, SIM_WAVE_SEQUENCE, 0);
  sleepMs(30);
  sim.Unplug(1);
  const uint64_t atUnplug = sim.StreamSent(1);
  sleepMs(30);
  expect(sim.StreamSent(1) == atUnplug, "no frames while unplugged");
  sim.Replug(1);
  FT_HANDLE h2 = openAt(0);
  sleepMs(30);
  sim.StreamStop(1);
  v = decodeAll(drain(h2), clean);
  expect(clean && !v.empty() && v[0].value == static_cast<float>(atUnplug) && v.size() < 5000 * 0.1,
         "resumes at frame %llu without a catch-up burst (%u frames)", static_cast<unsigned long long>(atUnplug),
         static_cast<unsigned>(v.size()));
  sim.LogIdlePolls(1);
}

// The frames a stream of `rate` has due `micros` after its start: frame k
// falls due (k + 1) frame times after it.
uint64_t dueBy(double rate, double micros) { return micros <= 0 ? 0 : static_cast<uint64_t>(micros * rate / 1e6); }

// Nothing runs while nobody looks: the look after a gap works out all the
// device did in it, as a real device goes on sending while the host looks
// away. Every frame due is there, in order, none skipped; a stream of N
// frames ends at N though nobody looked when it did.
void testLookingAway() {
  g_group = "looking away";
  struct Case {
    int delivery;
    uint64_t maxFrames;
  };
  const Case cases[] = {
      {SIM_DELIVERY_IMMEDIATE, 0}, {SIM_DELIVERY_BRIDGE, 0}, {SIM_DELIVERY_IMMEDIATE, 500}, {SIM_DELIVERY_BRIDGE, 500}};
  const double rate = 15360;
  for (const Case &c : cases) {
    const char *how = c.delivery == SIM_DELIVERY_BRIDGE ? "bridge" : "immediate";
    freshDevices(1, c.delivery);
    FT_HANDLE h = openAt(0);
    const uint64_t before = nowUs();
    sim.StreamStart(1, rate, 0x0F, SIM_WAVE_SEQUENCE, c.maxFrames);
    const uint64_t after = nowUs();
    sleepMs(120);  // far past the 20 ms after which a paced thread once counted the host as stalled
    const uint64_t lookFrom = nowUs();
    const uint64_t sent = sim.StreamSent(1);
    const uint64_t lookTo = nowUs();
    // The clocks of this program and of the simulator may round a
    // microsecond apart: one frame of margin either way.
    const uint64_t least = dueBy(rate, static_cast<double>(lookFrom) - static_cast<double>(after)) - 1;
    const uint64_t most = dueBy(rate, static_cast<double>(lookTo) - static_cast<double>(before)) + 1;
    if (c.maxFrames)
      expect(sent == c.maxFrames, "%s: frames=%llu ended at %llu", how, static_cast<unsigned long long>(c.maxFrames),
             static_cast<unsigned long long>(sent));
    else
      expect(sent >= least && sent <= most, "%s: %llu frames made after the gap, the schedule has %llu..%llu", how,
             static_cast<unsigned long long>(sent), static_cast<unsigned long long>(least),
             static_cast<unsigned long long>(most));
    const DWORD q = queued(h);
    if (c.maxFrames)
      expect(q == 6 * c.maxFrames, "%s: all %llu frames arrived (%lu bytes)", how,
             static_cast<unsigned long long>(c.maxFrames), ul(q));
    else if (c.delivery == SIM_DELIVERY_BRIDGE)
      expect(q > 0 && q % 62 == 0, "%s: the full line came in whole packets (%lu bytes)", how, ul(q));
    sim.StreamStop(1);
    const uint64_t total = sim.StreamSent(1);
    sim.SetDelivery(1, SIM_DELIVERY_IMMEDIATE, 0);  // what is still on its way joins the queue
    bool clean = false;
    const std::vector<Decoded> v = decodeAll(drain(h), clean);
    bool ordered = clean && v.size() == total && total >= sent;
    for (size_t i = 0; ordered && i < v.size(); ++i)
      ordered = v[i].channel == static_cast<int>(i % 4) + 1 && v[i].value == static_cast<float>(i / 4);
    expect(ordered, "%s: %u frames, all %llu made, in order", how, static_cast<unsigned>(v.size()),
           static_cast<unsigned long long>(total));
  }
}

void testLog() {
  g_group = "log";
  freshDevices(1);
  FT_HANDLE h = openAt(0);
  sim.LogClear();
  const std::string f = frame("GAIN?");
  writeBytes(h, f);
  char buf[8];
  DWORD n = 0;
  ft.FT_Read(h, buf, 8, &n);
  SimCall w{}, r{};
  expect(sim.LogCount() == 2 && sim.LogGet(0, &w) == 0 && sim.LogGet(1, &r) == 0, "two entries");
  expect(w.seq == 1 && r.seq == 2, "seq from 1 after a clear");
  expect(std::strcmp(w.fn, "FT_Write") == 0 && w.device == 1 && w.handle == reinterpret_cast<uintptr_t>(h) &&
             w.args[0] == f.size() && w.count == f.size() && w.dataLen == f.size() &&
             std::memcmp(w.data, f.data(), f.size()) == 0 && w.thread == zrksim::loader::threadId(),
         "write entry fields");
  expect(std::strcmp(r.fn, "FT_Read") == 0 && r.args[0] == 8 && r.count == 4 && std::memcmp(r.data, "2.0\r", 4) == 0,
         "read entry fields");

  FT_HANDLE h2 = nullptr;
  ft.FT_Close(h);
  ft.FT_Open(0, &h2);
  expect(lastCall("FT_Open").args[1] == reinterpret_cast<uintptr_t>(h2), "FT_Open logs the handle issued");

  sim.LogClear();
  sim.LogIdlePolls(0);
  queued(h2);
  sim.Push(1, "z", 1);
  queued(h2);
  SimCall q{};
  expect(sim.LogCount() == 1 && sim.LogGet(0, &q) == 0 && q.count == 1, "idle polls left out");
  sim.LogIdlePolls(1);
  queued(h2);
  queued(h2);
  expect(sim.LogCount() == 3, "idle polls logged again");

  sim.LogClear();
  const uint32_t total = 200010;
  DWORD version;
  for (uint32_t i = 0; i < total; ++i) ft.FT_GetLibraryVersion(&version);
  SimCall oldest{}, newest{};
  sim.LogGet(0, &oldest);
  sim.LogGet(199999, &newest);
  expect(sim.LogCount() == 200000 && oldest.seq == 11 && newest.seq == total, "ring keeps the last 200000");
  expect(sim.LogGet(200000, &oldest) == -1, "index past the end refused");
  expect(version == 0x00030216, "library version");
}

// Polls until the queue holds at least n bytes or ms have passed.
DWORD waitQueued(FT_HANDLE h, DWORD n, uint32_t ms) {
  const uint64_t t0 = nowUs();
  DWORD q = queued(h);
  while (q < n && nowUs() - t0 < ms * 1000ull) {
    sleepMs(1);
    q = queued(h);
  }
  return q;
}

// The frames of a burst, as the sequence of channel 1 from `first` on,
// behind `skip` bytes that are not frames.
bool isSequence(const std::string &bytes, size_t skip, float first, size_t frames) {
  bool clean = false;
  const std::vector<Decoded> v = decodeAll(bytes.substr(skip), clean);
  bool ok = clean && v.size() == frames;
  for (size_t i = 0; ok && i < v.size(); ++i) ok = v[i].channel == 1 && v[i].value == first + static_cast<float>(i);
  return ok;
}

void testBridgeTimer() {
  g_group = "bridge timer";
  // 62 bytes go to the host as soon as they wait; the 10 behind them wait
  // for the latency timer, which restarts with every packet. A host that
  // looks only every 3 ms finds them at its first look after that.
  struct Case {
    uint8_t latency;  // 0: never set, a fresh bridge's 16 ms
    uint32_t pollMs;
  };
  const Case cases[] = {{0, 1}, {100, 1}, {0, 3}, {100, 3}};
  for (const Case &c : cases) {
    const uint8_t latency = c.latency;
    freshDevices(1, SIM_DELIVERY_BRIDGE);
    FT_HANDLE h = openAt(0);
    if (latency) ft.FT_SetLatencyTimer(h, latency);
    const uint32_t expectMs = latency ? latency : 16;
    const std::string bytes(72, 'b');
    sim.SetReply(1, "X", bytes.data(), 72, 0, 1);
    const uint64_t t0 = nowUs();
    writeBytes(h, frame("X"));
    // The timer runs out at most its time after the write, give or take
    // the 72 bytes' time on the line (0.8 ms).
    const uint64_t deadline = nowUs() + expectMs * 1000ull + 1000;
    DWORD first = 0;
    while (first < 62 && nowUs() - t0 < 1000000) {
      sleepMs(c.pollMs);
      first = queued(h);
    }
    if (latency)
      expect(first == 62, "latency %u, looks every %u ms: a full packet first (%lu bytes)", latency, c.pollMs,
             ul(first));
    DWORD all = first;
    bool late = false;
    while (all < 72 && nowUs() - t0 < 2000000) {
      sleepMs(c.pollMs);
      const uint64_t lookAt = nowUs();
      all = queued(h);
      late = late || (all < 72 && lookAt > deadline);
    }
    const uint64_t tookUs = nowUs() - t0;
    expect(all == 72 && tookUs >= expectMs * 1000ull,
           "latency %u ms, looks every %u ms: the last 10 bytes after %llu us", expectMs, c.pollMs,
           static_cast<unsigned long long>(tookUs));
    expect(!late, "latency %u ms, looks every %u ms: the last 10 bytes no later than the timer", expectMs, c.pollMs);
    expect(drain(h) == bytes, "latency %u: bytes in order", latency);
  }
}

void testBridgePackets() {
  g_group = "bridge packets";
  freshDevices(1, SIM_DELIVERY_BRIDGE);
  FT_HANDLE h = openAt(0);
  ft.FT_SetLatencyTimer(h, 1);
  // One second of the line in one burst: the queue never outruns the line
  // rate of 92,160 bytes/s, and everything arrives in order.
  const uint64_t frames = 15360;
  const DWORD total = static_cast<DWORD>(frames * 6);
  const uint64_t t0 = nowUs();
  sim.StreamBurst(1, frames);
  DWORD n = 0;
  bool paced = true;
  while (n < total && nowUs() - t0 < 5000000) {
    sleepMs(20);
    n = queued(h);
    const double allowed = 92160.0 * static_cast<double>(nowUs() - t0) / 1e6 + 62;
    paced = paced && n <= allowed;
  }
  const uint64_t tookUs = nowUs() - t0;
  expect(paced, "the queue grows at the line rate at most");
  expect(n == total && tookUs >= 1000000, "%lu of %lu bytes after %llu us", ul(n), ul(total),
         static_cast<unsigned long long>(tookUs));
  expect(isSequence(drain(h), 0, 0.0f, frames), "the burst arrives whole and in order");

  // After "RST" the device answers and streams at once: with a timer too
  // long to matter, the first packet is the CR and 61 bytes of frames.
  writeBytes(h, frame(""));
  sim.StreamStart(1, 15360, 0x01, SIM_WAVE_SEQUENCE, 0);
  sleepMs(5);
  drain(h);
  ft.FT_SetLatencyTimer(h, 255);
  writeBytes(h, frame("RST"));
  const DWORD got = waitQueued(h, 62 * 4, 1000);
  sim.StreamStop(1);
  const std::string start = drain(h);
  expect(got % 62 == 0 && got >= 62 * 4, "whole packets only (%lu bytes)", ul(got));
  expect(!start.empty() && start[0] == '\r' && isSequence(start.substr(0, 61), 1, 0.0f, 10),
         "the reply's CR and ten frames share the first packet");

  // A purge empties the queue and the bridge; the rest of the line follows.
  ft.FT_SetLatencyTimer(h, 1);
  sleepMs(10);
  drain(h);                                              // what the stream left on its way
  sim.StreamStart(1, 1e-3, 0x01, SIM_WAVE_SEQUENCE, 0);  // the sequence from 0 again
  sim.StreamBurst(1, 1000);                              // 65 ms of line
  sleepMs(20);
  ft.FT_Purge(h, FT_PURGE_RX);
  sleepMs(100);
  const std::string tail = drain(h);
  size_t firstStart = 0;
  while (firstStart < tail.size() && !(static_cast<uint8_t>(tail[firstStart]) & 0x80)) ++firstStart;
  const size_t tailFrames = (tail.size() - firstStart) / 6;
  expect(tail.size() < 6000 && tailFrames > 0 && (tail.size() - firstStart) % 6 == 0 &&
             isSequence(tail, firstStart, static_cast<float>(1000 - tailFrames), tailFrames),
         "after a purge the line's rest arrives, ending with the burst's last frame (%u bytes)",
         static_cast<unsigned>(tail.size()));
}

// A host that looks every 3 ms sees at each look what the bridge has sent
// by then: a full line at 15,360 frames/s reaches the queue in whole
// 62-byte packets at the line rate, byte j of the line arriving (j + 1)
// byte times after the first frame fell due. No thread of the simulator
// runs meanwhile.
void testSparseLooks() {
  g_group = "sparse looks";
  freshDevices(1, SIM_DELIVERY_BRIDGE);
  FT_HANDLE h = openAt(0);
  ft.FT_SetLatencyTimer(h, 255);  // only full packets while the line is full
  sim.LogIdlePolls(0);
  sleepMs(10);  // time for any thread of the groups before to end
  const int threadsBefore = zrksim::loader::threadCount();
  const double rate = 15360, byteMicros = 1e6 / 92160.0;
  const uint64_t before = nowUs();
  sim.StreamStart(1, rate, 0x01, SIM_WAVE_SEQUENCE, 0);
  const uint64_t after = nowUs();
  // The whole packets of what crossed the line `micros` after the start;
  // the line starts sending when frame 0 falls due, 6 byte times in.
  const auto packetsBy = [&](double micros) {
    const double crossed = std::floor(micros / byteMicros) - 6;
    return crossed <= 0 ? 0.0 : std::floor(crossed / 62) * 62;
  };
  int threadsMost = threadsBefore;
  int wrong = 0;
  char first[160] = "";
  for (int look = 0; look < 100; ++look) {
    sleepMs(3);
    const uint64_t from = nowUs();
    const DWORD q = queued(h);
    const uint64_t to = nowUs();
    // Two microseconds of margin for the two clocks' rounding.
    const double least = packetsBy(static_cast<double>(from) - static_cast<double>(after) - 2);
    const double most = packetsBy(static_cast<double>(to) - static_cast<double>(before) + 2);
    if ((q < least || q > most) && !wrong++)
      std::snprintf(first, sizeof first, "%lu bytes %llu..%llu us after the start, expected %.0f..%.0f", ul(q),
                    static_cast<unsigned long long>(from - after), static_cast<unsigned long long>(to - before), least,
                    most);
    if (look % 10 == 0) threadsMost = std::max(threadsMost, zrksim::loader::threadCount());
  }
  sim.StreamStop(1);
  expect(wrong == 0, "%d of 100 looks off the bridge's timing; first: %s", wrong, first);
  expect(threadsBefore > 0 && threadsMost == threadsBefore, "threads: %d before the stream, up to %d while it ran",
         threadsBefore, threadsMost);
  sim.SetDelivery(1, SIM_DELIVERY_IMMEDIATE, 0);
  expect(isSequence(drain(h), 0, 0.0f, sim.StreamSent(1)), "every frame once, in order");
  sim.LogIdlePolls(1);
}

void testDeliveryModes() {
  g_group = "delivery";
  freshDevices(2, SIM_DELIVERY_BRIDGE);
  FT_HANDLE h = openAt(0);
  ft.FT_SetLatencyTimer(h, 255);
  sim.StreamBurst(1, 100);
  // Switching to immediate delivery moves what is on its way into the queue.
  expect(sim.SetDelivery(1, SIM_DELIVERY_IMMEDIATE, 0) == 0 && queued(h) == 600, "switch flushes the way");
  writeBytes(h, frame("GAIN?"));
  expect(drain(h).substr(600) == "2.0\r", "immediate replies at once");
  FT_HANDLE h2 = openAt(1);
  ft.FT_SetLatencyTimer(h2, 255);
  writeBytes(h2, frame("GAIN?"));
  expect(queued(h2) == 0, "the other device keeps the bridge timing");
  sim.Push(2, "pushed", 6);
  expect(drain(h2) == "pushed", "pushed bytes join the queue at once under the bridge timing too");
  const int bad[] = {sim.SetDelivery(1, 2, 0), sim.SetDelivery(3, SIM_DELIVERY_BRIDGE, 0)};
  for (int r : bad) expect(r == -1, "bad delivery arguments refused");
  // Device 0 sets the devices added later too, until a reset.
  sim.SetDelivery(0, SIM_DELIVERY_IMMEDIATE, 0);
  sim.AddDevice("third");
  FT_HANDLE h3 = openAt(2);
  writeBytes(h3, frame("GAIN?"));
  expect(drain(h3) == "2.0\r", "a device added later gets the delivery of device 0");
}

struct ReaderArgs {
  FT_HANDLE h;
  std::atomic<bool> stop{false};
  std::string got;
  FT_STATUS lastStatus = 0;
  std::atomic<bool> started{false};
};

void slowReader(ReaderArgs &a) {
  char buf[4];
  DWORD n = 0;
  a.started = true;
  a.lastStatus = ft.FT_Read(a.h, buf, sizeof buf, &n);
}

void pollingReader(ReaderArgs &a) {
  std::vector<char> buf(1 << 16);
  for (;;) {
    const bool last = a.stop;
    DWORD n = 0, got = 0;
    ft.FT_GetQueueStatus(a.h, &n);
    if (n) {
      ft.FT_Read(a.h, buf.data(), std::min<DWORD>(n, static_cast<DWORD>(buf.size())), &got);
      a.got.append(buf.data(), got);
    }
    if (last && n == 0) return;
    sleepMs(1);
  }
}

void testThreads() {
  g_group = "threads";
  freshDevices(1);
  FT_HANDLE h = openAt(0);

  // An FT_Close while another thread is inside FT_Read is a handle fault.
  sim.SetCallDelay("FT_Read", 80000);
  ReaderArgs slow;
  slow.h = h;
  std::thread t(slowReader, std::ref(slow));
  while (!slow.started) std::this_thread::yield();
  sleepMs(20);  // well inside the reader's 80 ms
  const FT_STATUS closed = ft.FT_Close(h);
  t.join();
  sim.SetCallDelay("FT_Read", 0);
  expect(closed == 0 && sim.HandleFaults() == 1, "close during a read counted (%u)", sim.HandleFaults());
  expect(slow.lastStatus == SIM_FT_INVALID_HANDLE, "the read sees its handle gone (%lu)", ul(slow.lastStatus));

  // A reader thread polling while this thread sends commands and settings,
  // through the bridge with jitter: every stream frame arrives once, in
  // order, and nothing is counted.
  freshDevices(1, SIM_DELIVERY_BRIDGE);
  sim.SetDelivery(1, SIM_DELIVERY_BRIDGE, 3000);
  h = openAt(0);
  sim.LogIdlePolls(0);
  sim.StreamStart(1, 15360, 0x01, SIM_WAVE_SEQUENCE, 0);
  ReaderArgs reader;
  reader.h = h;
  std::thread poller(pollingReader, std::ref(reader));
  const uint64_t t0 = nowUs();
  while (nowUs() - t0 < 300000) {
    writeBytes(h, "not a frame");
    ft.FT_SetLatencyTimer(h, 2);
    DWORD rx, tx, ev;
    ft.FT_GetStatus(h, &rx, &tx, &ev);
  }
  sim.StreamStop(1);
  sleepMs(50);  // the last frames cross the line and the bridge
  reader.stop = true;
  poller.join();
  bool clean = false;
  std::vector<Decoded> v = decodeAll(reader.got, clean);
  bool ordered = clean && v.size() == sim.StreamSent(1) && !v.empty();
  for (size_t i = 0; ordered && i < v.size(); ++i) ordered = v[i].value == static_cast<float>(i);
  expect(ordered, "%u frames read once each, in order (sent %llu)", static_cast<unsigned>(v.size()),
         static_cast<unsigned long long>(sim.StreamSent(1)));
  expect(sim.HandleFaults() == 0, "no handle faults");
  sim.LogIdlePolls(1);
}

// Each device streams on its own clock: a crystal some ppm fast sends its
// frames that much closer together, an offset shifts its schedule, and a
// step scripted at one instant lands in each device's first frame sent at
// or after it, whatever the device's phase.
void testDeviceClocks() {
  g_group = "device clocks";
  freshDevices(3);
  const double offsets[] = {0, 300, 700};
  for (int k = 1; k <= 3; ++k) expect(sim.SetClock(k, k == 2 ? 1000.0 : 0.0, offsets[k - 1]) == 0, "clock set");
  const int bad[] = {sim.SetClock(9, 0, 0), sim.SetClock(1, 20000, 0), sim.SetClock(1, 0, -1),
                     sim.SetClock(1, 0, 2e6), sim.StepAt(0, 1, 1), sim.StepAt(0x10, 1, 1)};
  for (int r : bad) expect(r == -1, "bad clock or step arguments refused");

  const double start = sim.Now();
  for (int k = 1; k <= 3; ++k) sim.StreamStart(k, 2000, 0x01, SIM_WAVE_SEQUENCE, 0);
  // An instant well ahead, so that no frame after it is made before the
  // step is known, even on a loaded machine, and off the whole
  // microseconds the frames' times lie on here: a frame due at the very
  // instant would be decided by the last bit of a double, which the
  // 32-bit build's x87 arithmetic rounds differently from place to place.
  const double stepAt = sim.Now() + 0.15 + 0.4567e-6;
  expect(sim.StepAt(0x07, stepAt, 1000) == 0, "step on devices 1-3");
  sleepMs(250);
  FT_HANDLE h[3];
  for (int k = 0; k < 3; ++k) h[k] = openAt(k);

  // Frame k leaves (k + 1) periods after the schedule's start.
  double t0 = 0, t100 = 0;
  expect(sim.FrameSendTime(2, 0, &t0) == 0 && sim.FrameSendTime(2, 100, &t100) == 0, "device 2's times");
  const double period2 = 1.0 / (2000 * (1 + 1000e-6));
  expect(std::fabs((t100 - t0) - 100 * period2) < 1e-9, "1000 ppm fast: 100 frames in %.9f s", t100 - t0);
  double s1 = 0, s3 = 0;
  sim.FrameSendTime(1, 0, &s1);
  sim.FrameSendTime(3, 0, &s3);
  expect(s1 >= start + 0.0005 - 1e-6 && s3 - s1 > 0.0007 - 0.0002 && s3 - s1 < 0.0007 + 0.0002,
         "offsets shift the schedule (device 3 %.1f us after device 1)", (s3 - s1) * 1e6);

  double firstStepped[3] = {};
  for (int k = 0; k < 3; ++k) {
    bool clean = false;
    const std::vector<Decoded> v = decodeAll(drain(h[k]), clean);
    size_t f = 0;
    while (f < v.size() && v[f].value == static_cast<float>(f)) ++f;
    bool stepped = clean && f > 0 && f < v.size();
    for (size_t i = f; stepped && i < v.size(); ++i) stepped = v[i].value == static_cast<float>(i) + 1000;
    double tf = 0, tBefore = 0;
    stepped = stepped && sim.FrameSendTime(k + 1, f, &tf) == 0 && sim.FrameSendTime(k + 1, f - 1, &tBefore) == 0;
    expect(stepped && tBefore < stepAt && tf >= stepAt, "device %d: frame %u is the first after the step", k + 1,
           static_cast<unsigned>(f));
    firstStepped[k] = tf;
    // Each look makes what fell due by then: the newest frame a look saw
    // was due within a period before it, and frames to come have no time.
    const double look = sim.Now();
    const uint64_t sent = sim.StreamSent(k + 1);
    double last = 0, none = 0;
    const bool known = sim.FrameSendTime(k + 1, sent - 1, &last) == 0;
    expect(known && last > look - 0.001 && last <= sim.Now() && sim.FrameSendTime(k + 1, sent + 100, &none) == -1,
           "device %d: the newest frame was just due, frames to come have no time", k + 1);
  }
  const double spread = *std::max_element(firstStepped, firstStepped + 3) - *std::min_element(firstStepped, firstStepped + 3);
  expect(spread < 0.0005, "the step is seen within one frame period on every device (%.1f us)", spread * 1e6);

  // A burst's frames all leave at the burst's instant.
  sim.StreamStart(1, 1e-3, 0x01, SIM_WAVE_SEQUENCE, 0);
  const double b0 = sim.Now();
  sim.StreamBurst(1, 10);
  double first = 0, tenth = 0, missing = 0;
  expect(sim.FrameSendTime(1, 0, &first) == 0 && sim.FrameSendTime(1, 9, &tenth) == 0 && first == tenth &&
             first >= b0 && first <= sim.Now(),
         "a burst leaves at once");
  expect(sim.FrameSendTime(1, 10, &missing) == -1 && sim.FrameSendTime(1, 0, nullptr) == -1 &&
             sim.FrameSendTime(9, 0, &missing) == -1,
         "unknown frames and devices refused");
  for (int k = 1; k <= 3; ++k) sim.StreamStop(k);

  // The device's UART runs on its crystal too: a fast device at its full
  // rate keeps up with its line (at a nominal 921600 baud, 5000 ppm fast
  // it would fall 77 frames behind each second).
  freshDevices(1, SIM_DELIVERY_BRIDGE);
  expect(sim.SetClock(1, 5000.0, 0) == 0, "clock set");
  FT_HANDLE fast = openAt(0);
  sim.StreamStart(1, 15360, 0x01, SIM_WAVE_SEQUENCE, 0);
  size_t received = 0;
  for (int i = 0; i < 100; ++i) {
    sleepMs(10);
    received += drain(fast).size();
  }
  const uint64_t made = sim.StreamSent(1);
  expect(received / 6 + 16 >= made, "a fast crystal's line keeps up: %u of %u frames arrived",
         static_cast<unsigned>(received / 6), static_cast<unsigned>(made));
  sim.StreamStop(1);
}

}  // namespace

int main() {
  namespace loader = zrksim::loader;
  const std::string dir = loader::programFolder();
  // The partial library is checked and unloaded first: two modules named
  // ftd2xx.dll in one process would make the lookups ambiguous.
  Library partial = loader::open(dir + "partial" + loader::kSeparator + loader::kLibraryFile);
  if (partial) {
    testPartialExports(partial);
    loader::close(partial);
  }
  Library full = loader::open(dir + loader::kLibraryFile);
  if (!partial || !full) {
    std::printf("cannot load the simulator libraries from %s\n", dir.c_str());
    std::printf("0 passed, 1 failed\n");
    return 1;
  }
  testExports(full);
  g_group = "bind";
  if (!expect(sim.bind(full) && bindD2xx(full, ft), "bind every export")) {
    std::printf("%d passed, %d failed\n", g_passed, g_failed);
    return 1;
  }
  testEncode();
  testEnumeration();
  testHandles();
  testUnplug();
  testFaults();
  testResponder();
  testScriptedReplies();
  testQueue();
  testStreamSequence();
  testStreamRate();
  testLookingAway();
  testLog();
  testBridgeTimer();
  testBridgePackets();
  testSparseLooks();
  testDeliveryModes();
  testThreads();
  testDeviceClocks();
  sim.Reset();
  std::printf("%d passed, %d failed\n", g_passed, g_failed);
  return g_failed ? 1 : 0;
}
