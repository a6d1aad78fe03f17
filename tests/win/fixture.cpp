/*
 * Loads the driver and simulator once per process and gives the tests shared access to both. Log
 * helpers copy the simulator's calls out for inspection, while a mutex-guarded list collects the
 * samples that the driver's callback delivers, possibly from another thread. Opening a unit device
 * scripts its calibration replies first, then picks the delivery mode, then opens the port.
 */
#include "tests/win/fixture.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

bool bindSim(ZrkSim::Library module, SimApi &sim) {
  sim.module = module;
  if (sim.bind(module)) return true;
  std::fprintf(stderr, "the D2XX library loaded is not the simulator, or lacks a control export\n");
  return false;
}

static DriverApi theDriver;
static SimApi theSim;
static std::once_flag loadedOnce;

// Both accessors come through here, so either may be called first; a failed load ends the process
// with code 2.
static void loadOnce() {
  std::call_once(loadedOnce, [] {
    if (!loadDriver(theDriver, theSim)) {
      std::fprintf(stderr, "test set-up failed\n");
      std::exit(2);
    }
  });
}

DriverApi &driver() {
  loadOnce();
  return theDriver;
}
SimApi &sim() {
  loadOnce();
  return theSim;
}

std::vector<SimCall> simLog() {
  std::vector<SimCall> out;
  const uint32_t n = sim().LogCount();
  out.resize(n);
  // The count was taken once above, so calls logged during the copy are left out.
  for (uint32_t i = 0; i < n; ++i) sim().LogGet(i, &out[i]);
  return out;
}

std::vector<SimCall> simCalls(const char *fn) {
  std::vector<SimCall> out;
  for (const SimCall &c : simLog())
    if (std::strcmp(c.fn, fn) == 0) out.push_back(c);
  return out;
}

std::vector<std::string> simCallNames() {
  std::vector<std::string> out;
  for (const SimCall &c : simLog()) out.emplace_back(c.fn);
  return out;
}

std::string bytesHex(const uint8_t *bytes, size_t n) {
  std::string out;
  // Room for a space, two digits and the terminator: bytes 0A FF give "0A FF".
  char b[4];
  for (size_t i = 0; i < n; ++i) {
    std::snprintf(b, sizeof b, i ? " %02X" : "%02X", bytes[i]);
    out += b;
  }
  return out;
}

std::string writtenHex(const SimCall &call) { return bytesHex(call.data, call.dataLen); }

void addZrkDevices(int n) {
  for (int k = 1; k <= n; ++k) {
    const std::string description = "ZRK device " + std::to_string(k);
    sim().AddDevice(description.c_str());
  }
}

static std::mutex receivedLock;
static std::vector<Received> receivedSamples;

void clearReceived() {
  std::lock_guard<std::mutex> hold(receivedLock);
  receivedSamples.clear();
}

// Returns a copy, so callers can iterate while samples still arrive.
std::vector<Received> received() {
  std::lock_guard<std::mutex> hold(receivedLock);
  return receivedSamples;
}

size_t receivedCount() {
  std::lock_guard<std::mutex> hold(receivedLock);
  return receivedSamples.size();
}

void ZRK_CALL recordSample(int32_t channel, float value) {
  std::lock_guard<std::mutex> hold(receivedLock);
  receivedSamples.push_back({channel, value, currentThread()});
}

std::vector<uint8_t> frameBytes(int channel, float value) {
  std::vector<uint8_t> out(6);
  sim().EncodeFrame(channel, value, out.data());
  return out;
}

// Comparing bits tells 0.0 from -0.0, which == does not.
std::uint32_t floatBits(float f) {
  std::uint32_t bits;
  std::memcpy(&bits, &f, sizeof bits);
  return bits;
}

void calibrateUnit(SimApi &s, int device) {
  s.SetReply(device, "GAIN?", "1.0\r", 4, 0, 1);
  s.SetReply(device, "OFFS?", "0.0\r", 4, 0, 1);
}

intptr_t openUnitDevice(Delivery mode, SampleCallback cb, const char *description) {
  sim().AddDevice(description);
  // Scripts device 1, so the device just added must be the simulator's first.
  calibrateUnit();
  if (mode == Delivery::Queue) {
    const intptr_t result = driver().SETQUEUEMODE(0);
    if (result != 0) return result;
  }
  if (cb) driver().INITIALISE(cb);
  if (mode == Delivery::CrossThread) driver().SETCROSSTHREADCALLBACK();
  return driver().OPENPORT();
}

const void *HostPages::beforeNoAccess(const void *bytes, size_t n) {
  // With n = 4 the bytes fill page-4 to page-1; n must not exceed page, and each call overwrites
  // the previous bytes.
  uint8_t *at = base + page - n;
  std::memcpy(at, bytes, n);
  return at;
}
