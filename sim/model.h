// The simulator's model of attached devices, shared by the D2XX exports,
// the control exports, the command responder and the stream generator.
// Time moves the model on only when someone looks: promoteDue brings a
// device up to `now` as if it had run all along.
//
// One lock (os::lock) guards all of it: every function here except the
// clock and the frame encoder expects the caller to hold it (take a
// Guard). Nothing sleeps or waits while holding it.
//
// The model is allocated on first use and never freed. At process exit the other
// threads are stopped wherever they are, possibly inside the simulator,
// before static destructors run; a model that is never destroyed cannot be
// pulled from under anything, and holds nothing that needs tearing down.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "os/os.h"
#include "zrksim.h"

namespace zrksim {

constexpr uint32_t kLogCapacity = 200000;
constexpr uint32_t kDefaultQueueLimit = 1u << 20;
constexpr uint32_t kNoHandle = 0xFFFFFFFFu;
// Handles are small multiples above a fixed base so they fit 32 bits in
// either build and a stray integer is unlikely to look like one.
constexpr uint32_t kHandleBase = 0x5A000000u;
constexpr uint32_t kHandleStep = 0x10u;
// A full-speed FTDI bridge sends the host 64-byte USB packets whose first
// two bytes are modem status: at most 62 data bytes each.
constexpr size_t kPacketBytes = 62;
// A ZRK device's line runs at 921600 baud, ten bit times a byte (8N1).
constexpr double kLineBytesPerSecond = 92160.0;
constexpr uint8_t kDefaultLatencyMs = 16;  // a fresh bridge's latency timer
constexpr int kDefaultDelivery = SIM_DELIVERY_BRIDGE;

// ---- clock (no lock needed) ----
inline uint64_t nowMicros() { return os::nowMicros(); }
void sleepMicros(uint32_t micros);

// ---- lock ----
struct Guard {
  Guard() { os::lock(); }
  ~Guard() { os::unlock(); }
  Guard(const Guard &) = delete;
  Guard &operator=(const Guard &) = delete;
};

// ---- records ----

// Bytes on their way from the device: they join the receive queue when
// their time has come, in the order of those times.
struct Chunk {
  uint64_t dueMicros;
  std::vector<uint8_t> bytes;
};

struct RxQueue {
  std::vector<uint8_t> bytes;  // the queue is bytes[head, size)
  size_t head = 0;
  std::vector<Chunk> pending;  // sorted by dueMicros, ties in arrival order
  uint32_t limit = kDefaultQueueLimit;
  uint64_t dropped = 0;
};

// Bytes the device put on its serial line from startMicros on, back to
// back: byte i reaches the bridge at startMicros + (i + 1) byte times.
struct LineRun {
  double startMicros;
  std::vector<uint8_t> bytes;
  size_t arrived = 0;  // bytes already in the bridge
};

struct Packet {
  double dueMicros;  // when it joins the receive queue
  std::vector<uint8_t> bytes;
};

// The way from the device to the receive queue. Under the bridge timing
// what the device sends crosses its line at the line rate into the
// bridge's buffer, which goes to the host as a packet once 62 bytes wait
// or the latency timer runs out; jitter delays each packet a little more,
// keeping their order. Immediate delivery puts the bytes straight into the
// queue, for tests that check exact queue contents.
struct Bridge {
  int delivery = kDefaultDelivery;
  uint32_t jitterMicros = 0;
  std::deque<LineRun> line;
  double lineFreeMicros = 0;    // when the line has sent all it was given
  std::vector<uint8_t> buffer;  // in the bridge, not yet in a packet
  double lastPacketMicros = 0;  // the latency timer runs from here
  std::deque<Packet> transit;   // packets on their way to the queue
  double lastDueMicros = 0;     // of the newest packet in transit
  // One byte's time on the line. The device's UART runs on its own
  // crystal, so a device whose crystal is fast sends its bytes that much
  // faster too, and a stream at its full rate never piles up on the line.
  double byteMicros = 1e6 / kLineBytesPerSecond;
};

// Frames first..first+k were sent periodMicros apart from firstMicros on
// (a burst: all at once, period 0); a stream's send times are a list of
// such runs, so a test can ask when any frame left the device.
struct SendRun {
  uint64_t firstFrame;
  double firstMicros;
  double periodMicros;
};
constexpr size_t kMaxSendRuns = 1u << 16;
// What SIM_SetClock accepts: crystals are off by tens of ppm, a cheap
// resonator by a few thousand; an offset within a second.
constexpr double kMaxClockPpm = 10000;
constexpr double kMaxClockOffsetMicros = 1e6;

struct Stream {
  bool active = false;
  double framesPerSecond = 1000.0;
  uint8_t channels[8] = {1};  // channel numbers in increasing order
  uint32_t channelCount = 1;
  int wave = SIM_WAVE_SEQUENCE;
  uint64_t maxFrames = 0;
  uint64_t sent = 0;   // frames generated: index of the next frame
  uint64_t paced = 0;  // frames the clock schedule has produced
  // Paced frame k falls due (k + 1) periods after the origin. The period is
  // the nominal one as the device's own clock measures it (Device::clock).
  double originMicros = 0;
  double periodMicros = 1000.0;
  std::vector<SendRun> sendRuns;  // oldest first; the oldest are dropped past kMaxSendRuns
};

// A device's crystal: it runs `ppm` parts per million fast (negative: slow),
// so its nominal rate is a little off in true time, and its schedule starts
// `offsetMicros` after the stream's start, as two devices never tick in
// phase. Taken at the next stream start.
struct DeviceClock {
  double ppm = 0;
  double offsetMicros = 0;
};

// From the instant atSeconds on, every value the device measures is
// `delta` higher: one physical step seen by several devices at once. Kept
// in the seconds a test gives and compared with a frame's send time in
// the seconds SIM_FrameSendTime reports, so that the two agree exactly on
// which frames carry it.
struct ValueStep {
  double atSeconds;
  float delta;
};

struct Setting {
  std::string name;
  std::string value;
};

struct Script {
  std::string command;
  std::vector<uint8_t> reply;
  uint32_t delayMs = 0;
  uint32_t pieces = 1;
};

// What the D2XX setting calls stored. Only the latency timer changes how the
// device behaves (the bridge's packets); the rest are kept so a debugger or
// a later control call can see them.
struct LineSettings {
  uint32_t baud = 9600;
  uint8_t wordLength = 8, stopBits = 0, parity = 0;
  uint16_t flow = 0;
  uint8_t xon = 0x11, xoff = 0x13;
  uint8_t latencyMs = kDefaultLatencyMs;
  uint32_t readTimeoutMs = 0, writeTimeoutMs = 0;
  bool dtr = false, rts = false;
};

struct Device {
  int number = 0;
  std::string description;
  std::string serial;
  uint32_t locId = 0;
  bool attached = true;
  uint32_t openHandle = kNoHandle;  // index into Model::handles
  LineSettings line;
  RxQueue rx;
  Bridge bridge;
  std::vector<Setting> settings;
  std::vector<Script> scripts;
  Stream stream;
  DeviceClock clock;
  std::vector<ValueStep> steps;
  // A ZRK device stops sending measurements when the empty command puts it
  // into command mode, so that replies are not buried in stream frames,
  // and starts again at "RST".
  bool commandMode = false;
  uint64_t bytesWritten = 0;
};

struct HandleRec {
  int device = 0;
  bool open = false;
  bool dead = false;      // its device was unplugged while it was open
  uint32_t inFlight = 0;  // calls on it between entry and return
};

enum class FaultKind { Fail, ShortRead, ReadStatus };

struct Fault {
  FaultKind kind;
  std::string fn;
  int device;
  int nth;
  uint32_t value;  // status, or byte limit for ShortRead
  int seen = 0;
  bool spent = false;
};

struct CallDelay {
  std::string fn;
  uint32_t micros;
};

struct Model {
  std::vector<Device> devices;     // number n at index n - 1
  std::vector<HandleRec> handles;  // handle k at index k; never shrinks
  std::vector<Fault> faults;
  std::vector<CallDelay> delays;
  std::vector<Script> anyDeviceScripts;
  SimCall *log = nullptr;  // ring of kLogCapacity, made on first use
  uint32_t logStart = 0, logCount = 0, logSeq = 0;
  bool logIdlePolls = true;
  uint32_t handleFaults = 0;
  // SIM_ReuseHandles: the next open hands back the handle closed last.
  bool reuseHandles = false;
  uint32_t lastClosed = kNoHandle;
  uint32_t listed = 0;  // count the last FT_CreateDeviceInfoList gave
  // Delivery of devices added from now on (SIM_SetDelivery with device 0).
  int delivery = kDefaultDelivery;
  uint32_t jitterMicros = 0;
  uint64_t random = 0x9E3779B97F4A7C15ull;  // jitter draws, reset with the model
};

Model &model();
void resetModel();

// ---- devices and handles ----
Device *findDevice(int number);
Device *attachedAt(uint32_t index);  // index-th attached device
uint32_t attachedCount();
uint32_t handleIndexOf(const void *handle);  // kNoHandle when never issued
uint32_t handleValue(uint32_t index);
Device *addDevice(const char *description);
void unplug(Device &d);
void replug(Device &d);

// ---- receive queue ----
// Brings the device up to `now`: what it sends by then (replies due, and
// stream frames under the bridge timing) and what reaches the queue.
void promoteDue(Device &d, uint64_t now);
uint32_t queuedBytes(const Device &d);
uint32_t enqueue(Device &d, const uint8_t *bytes, size_t n);
void schedule(Device &d, uint64_t due, const uint8_t *bytes, size_t n);
// The device sends n bytes at `at`: onto its line, or with immediate
// delivery straight into the queue. Returns the bytes the queue kept then
// (all n under the bridge timing, where the limit applies on arrival).
uint32_t deviceSends(Device &d, double at, const uint8_t *bytes, size_t n);
uint32_t dequeue(Device &d, uint8_t *out, uint32_t n);
// FT_Purge of RX: the queue and the bridge's buffer are emptied; what is
// still on the device's line arrives afterwards.
void purgeReceived(Device &d);
// Unplug: everything on its way is lost with the queue.
void clearQueue(Device &d);
void setDelivery(Device &d, int delivery, uint32_t jitterMicros, uint64_t now);

// ---- log ----
void logCall(SimCall &rec);  // assigns rec.seq

// ---- faults ----
bool knownFunction(const char *fn);
struct FaultHits {
  bool fail = false;
  uint32_t failStatus = 0;
  bool shortRead = false;
  uint32_t maxBytes = 0;
  bool readStatus = false;
  uint32_t readStatusValue = 0;
};
FaultHits consultFaults(const char *fn, int device);
uint32_t callDelay(const char *fn);

// ---- responder ----
void presetSettings(Device &d);
void respond(Device &d, const uint8_t *bytes, uint32_t n, uint64_t now);
const Setting *findSetting(const Device &d, const char *name);

// ---- stream ----
void encodeFrame(int channel, float value, uint8_t *out);
// Sends the frames of the stream due by `upTo` (none while the device is
// unplugged or in command mode).
void runStream(Device &d, uint64_t upTo);
// The next `frames` of the stream's sequence, sent at `now` all at once
// (the caller has brought the device up to `now`).
void pushStreamFrames(Device &d, uint64_t frames, uint64_t now);
void resumeStream(Device &d, uint64_t now);
// Starts the stream's schedule at `now` on the device's clock.
void startSchedule(Device &d, uint64_t now);
// When frame `frame` of the stream left the device (its schedule's due
// time); false for a frame not sent yet or too old to be kept.
bool frameSendMicros(const Stream &s, uint64_t frame, double &micros);
// A send time in the seconds of SIM_Now.
inline double sendSeconds(double micros) { return micros / 1e6; }

}  // namespace zrksim
