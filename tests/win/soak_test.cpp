// Soak: a sequence stream at a high sustained rate for a long time, with a
// block of commands every second, in both delivery modes. The host checks
// every sample's place in the sequence and its value, and the process's
// private bytes and handle count stay flat.
//
// The commands go the way the device documents for changing settings:
// COMMANDMODE (purge, empty command - the device stops streaming - purge),
// the commands, then "RST" (the device streams on, same sequence). The
// exchanges share the receive queue with the stream and pass on every frame
// they read, so the purges are the only loss this allows: the frames that
// waited in the queue (and the bridge) at the first, and those that came
// before the pause and were not yet delivered at the second. So every gap
// in the sequence must end inside a command block, between its start and
// the device's pause, and be no longer than what was queued just before
// COMMANDMODE and sent after that look; any other gap is a lost sample.
//
// ZRK_SOAK_SECONDS (default 30) and ZRK_SOAK_RATE (frames/s, default 2000)
// set the length and the rate; `make soak` runs it for ten minutes.
//
// Under Wine and natively on Linux, where both modes call back on the
// driver's thread and the process's use is read from /proc.
#ifdef _WIN32
#include <windows.h>
#include <psapi.h>
#else
#include <dirent.h>
#include <dlfcn.h>
#endif

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "tests/win/fixture.h"

// A sanitizer's allocator holds freed blocks back (ASan's quarantine) and
// maps shadow memory as the process touches more: the process grows
// without the driver leaking. Its private bytes count only in a plain
// build (ASan finds lost blocks at exit instead).
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
constexpr bool SANITIZED = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
constexpr bool SANITIZED = true;
#else
constexpr bool SANITIZED = false;
#endif
#else
constexpr bool SANITIZED = false;
#endif

namespace {

double envNumber(const char *name, double fallback) {
  const char *text = std::getenv(name);
  const double v = text ? std::atof(text) : 0.0;
  return v > 0 ? v : fallback;
}

// Frame i of a sequence stream over all eight channels is channel
// i % 8 + 1 carrying the value i / 8 (unit calibration: delivered as is).
struct Gap {
  std::uint64_t from, to;  // frames [from, to) never arrived
};

struct SequenceCheck {
  std::atomic<std::uint64_t> next{0};
  std::atomic<std::uint64_t> delivered{0};
  std::atomic<std::uint64_t> wrong{0};
  std::mutex gapLock;
  std::vector<Gap> gaps;
} seq;

void ZRK_CALL checkSample(int32_t channel, float value) {
  const std::uint64_t next = seq.next.load(std::memory_order_relaxed);
  const bool shaped = channel >= 1 && channel <= 8 && value >= 0 && value == std::floor(value);
  const std::uint64_t index =
      shaped ? static_cast<std::uint64_t>(value) * 8 + static_cast<std::uint64_t>(channel - 1) : 0;
  if (!shaped || index < next) {
    seq.wrong.fetch_add(1, std::memory_order_relaxed);
  } else {
    if (index > next) {
      std::lock_guard<std::mutex> hold(seq.gapLock);
      seq.gaps.push_back({next, index});
    }
    seq.next.store(index + 1, std::memory_order_relaxed);
  }
  seq.delivered.fetch_add(1, std::memory_order_release);
}

struct ProcessUse {
  std::uint64_t privateBytes = 0;
  unsigned long handles = 0;
};

#ifdef _WIN32

// Wine leaves PrivateUsage at 0; PagefileUsage, which Windows fills with
// the same commit charge, it does report.
std::uint64_t privateBytes() {
  PROCESS_MEMORY_COUNTERS_EX counters{};
  counters.cb = sizeof counters;
  if (!GetProcessMemoryInfo(GetCurrentProcess(), reinterpret_cast<PROCESS_MEMORY_COUNTERS *>(&counters),
                            sizeof counters))
    return 0;
  return counters.PrivateUsage ? counters.PrivateUsage : counters.PagefileUsage;
}

// Wine answers GetProcessHandleCount with 0; then the handle values in
// use are counted one by one.
DWORD handleCount() {
  DWORD count = 0;
  if (GetProcessHandleCount(GetCurrentProcess(), &count) && count > 0) return count;
  count = 0;
  for (std::uintptr_t value = 4; value < 0x10000; value += 4) {
    DWORD flags;
    if (GetHandleInformation(reinterpret_cast<HANDLE>(value), &flags)) ++count;
  }
  return count;
}

ProcessUse processUse() { return {privateBytes(), handleCount()}; }
#else
// The pages of this process no other maps, as Windows counts its private
// bytes: the private lines of the process's memory map, summed.
std::uint64_t privateBytes() {
  std::ifstream rollup("/proc/self/smaps_rollup");
  std::uint64_t bytes = 0;
  std::string key;
  std::uint64_t kilobytes = 0;
  while (rollup >> key) {
    if ((key == "Private_Clean:" || key == "Private_Dirty:") && rollup >> kilobytes) bytes += kilobytes * 1024;
    rollup.ignore(1 << 20, '\n');
  }
  return bytes;
}

// Open file descriptors, the Linux form of handles.
unsigned long handleCount() {
  unsigned long count = 0;
  if (DIR *fds = opendir("/proc/self/fd")) {
    while (const dirent *entry = readdir(fds))
      if (entry->d_name[0] != '.') ++count;
    closedir(fds);
  }
  return count > 0 ? count - 1 : 0;  // less the one reading the folder
}

ProcessUse processUse() { return {privateBytes(), handleCount()}; }
#endif

// The simulator keeps its call log in a ring it allocates whole but whose
// pages are only touched as the log fills, which would look like growth of
// the process. One pass of cheap calls touches them all beforehand.
void touchSimulatorLog() {
#ifdef _WIN32
  using VersionFn = ULONG(WINAPI *)(DWORD *);
  auto version =
      reinterpret_cast<VersionFn>(reinterpret_cast<void *>(GetProcAddress(sim().module, "FT_GetLibraryVersion")));
  DWORD v = 0;
#else
  // D2XX for Linux: FT_STATUS and DWORD are 32-bit.
  using VersionFn = std::uint32_t (*)(std::uint32_t *);
  auto version = reinterpret_cast<VersionFn>(dlsym(sim().module, "FT_GetLibraryVersion"));
  std::uint32_t v = 0;
#endif
  if (!version) return;
  for (int i = 0; i < 200000; ++i) version(&v);
  sim().LogClear();
}

// One block of commands inside command mode.
struct Bracket {
  std::uint64_t sentBefore;    // frames the device had sent before COMMANDMODE
  std::uint64_t pausedAt;      // frames the device had sent when it paused
  std::uint64_t queuedFrames;  // whole frames waiting just before COMMANDMODE
  bool commandsOk;
};

class Soak : public DriverTest, public ::testing::WithParamInterface<bool> {
 protected:
  bool cross() const { return GetParam(); }

  // Lets a second pass: the host's message loop in the default mode, a
  // plain wait in the cross-thread mode.
  void idle(unsigned ms) {
    if (cross())
      pauseMs(ms);
    else
      pumpMessages(ms);
  }
  bool idleUntil(const std::function<bool()> &done, unsigned ms) {
    return cross() ? waitUntil(done, ms) : pumpUntil(done, ms);
  }

  Bracket commandBlock(int k) {
    Bracket b{};
    b.sentBefore = sim().StreamSent(1);
    b.queuedFrames = sim().QueueBytes(1) / 6;
    const intptr_t mode = driver().COMMANDMODE();
    // In command mode the device sends nothing until "RST".
    b.pausedAt = sim().StreamSent(1);
    float gain = 0, setting = -1;
    const intptr_t read = driver().READCOMMAND(u"GAIN", &gain);
    const intptr_t write = driver().WRITECOMMAND(u"SOAK", static_cast<float>(k));
    const intptr_t readBack = driver().READCOMMAND(u"SOAK", &setting);
    const intptr_t reset = driver().EXECUTECOMMAND(u"RST");
    b.commandsOk = mode == 0 && read == 0 && gain == 1.0f && write == 0 && readBack == 0 &&
                   setting == static_cast<float>(k) && reset == 0;
    if (!b.commandsOk)
      std::printf("command block %d: COMMANDMODE %d, GAIN? %d (%g), SOAK= %d, SOAK? %d (%g), RST %d\n", k,
                  static_cast<int>(mode), static_cast<int>(read), gain, static_cast<int>(write),
                  static_cast<int>(readBack), setting, static_cast<int>(reset));
    return b;
  }
};

TEST_P(Soak, StreamWithCommandsEverySecondLosesOnlyWhatCommandModePurges) {
  seq.next.store(0);
  seq.delivered.store(0);
  seq.wrong.store(0);
  seq.gaps.clear();
  const unsigned seconds = static_cast<unsigned>(envNumber("ZRK_SOAK_SECONDS", 30));
  const double rate = envNumber("ZRK_SOAK_RATE", 2000);
  sim().AddDevice("ZRK soak");
  calibrateUnit();
  sim().LogIdlePolls(0);
  touchSimulatorLog();
  driver().INITIALISE(checkSample);
  if (cross()) driver().SETCROSSTHREADCALLBACK();
  ASSERT_EQ(driver().OPENPORT(), 0);
  sim().StreamStart(1, rate, 0xFF, SIM_WAVE_SEQUENCE, 0);

  std::vector<Bracket> brackets;
  ProcessUse start{};
  const std::uint64_t began = tickMs();
  // A block every second on the clock, whatever the blocks take.
  for (unsigned k = 1; k <= seconds; ++k) {
    const std::uint64_t due = began + 1000ull * k;
    const std::uint64_t now = tickMs();
    if (due > now) idle(static_cast<unsigned>(due - now));
    brackets.push_back(commandBlock(static_cast<int>(k)));
    // The first blocks warm up what the process keeps (heap, the
    // simulator's log pages); use is measured from there on.
    if (k == 2 || (seconds < 2 && k == 1)) start = processUse();
  }
  idle(500);

  // The last frames (50 bytes or fewer) wait in the queue until more
  // arrive. Once the bridge has handed over the last of them, nine more of
  // the same sequence, pushed whole, bring them out.
  sim().StreamStop(1);
  idle(50);
  std::uint64_t sent = sim().StreamSent(1);
  std::vector<std::uint8_t> tail(9 * 6);
  for (std::uint64_t i = 0; i < 9; ++i, ++sent)
    sim().EncodeFrame(static_cast<int>(sent % 8) + 1, static_cast<float>(sent / 8), &tail[6 * i]);
  sim().Push(1, tail.data(), static_cast<std::uint32_t>(tail.size()));
  EXPECT_TRUE(idleUntil([&] { return seq.next.load() >= sent; }, 60000))
      << "delivered up to frame " << seq.next.load() << " of " << sent;
  idle(100);
  const ProcessUse end = processUse();
  const double elapsed = static_cast<double>(tickMs() - began) / 1000.0;

  // Every gap ends inside a command block, by the device's pause, and is no
  // longer than what waited in the queue at its start and what the device
  // sent from then until it paused (this thread may be held up between its
  // look and the purge), give or take the frames on their way through the
  // bridge at the look.
  const auto slack = static_cast<std::uint64_t>(std::ceil(rate * 0.005)) + 12;
  std::vector<Gap> gaps;
  {
    std::lock_guard<std::mutex> hold(seq.gapLock);
    gaps = seq.gaps;
  }
  std::uint64_t purged = 0, purgedMax = 0, stray = 0;
  for (const Gap &gap : gaps) {
    const auto at = std::find_if(brackets.begin(), brackets.end(), [&](const Bracket &b) {
      return gap.to + slack >= b.sentBefore && gap.to <= b.pausedAt;
    });
    const std::uint64_t length = gap.to - gap.from;
    if (at == brackets.end() || length > at->queuedFrames + (at->pausedAt - at->sentBefore) + slack) {
      ++stray;
      std::printf("lost frames [%llu, %llu) %s\n", static_cast<unsigned long long>(gap.from),
                  static_cast<unsigned long long>(gap.to),
                  at == brackets.end() ? "away from any command block" : "more than COMMANDMODE's purge could take");
      if (at != brackets.end())
        std::printf("  block %d: sent %llu before it, %llu queued, paused at %llu\n",
                    static_cast<int>(at - brackets.begin()) + 1, static_cast<unsigned long long>(at->sentBefore),
                    static_cast<unsigned long long>(at->queuedFrames), static_cast<unsigned long long>(at->pausedAt));
      continue;
    }
    purged += length;
    purgedMax = std::max(purgedMax, length);
  }
  const auto failedBlocks =
      std::count_if(brackets.begin(), brackets.end(), [](const Bracket &b) { return !b.commandsOk; });

  std::printf("soak (%s mode): %.0f s at %.0f frames/s, %zu command blocks\n", cross() ? "cross-thread" : "default",
              elapsed, rate, brackets.size());
  std::printf("  frames sent %llu, delivered %llu, wrong %llu, lost away from command mode %llu gap(s)\n",
              static_cast<unsigned long long>(sent), static_cast<unsigned long long>(seq.delivered.load()),
              static_cast<unsigned long long>(seq.wrong.load()), static_cast<unsigned long long>(stray));
  std::printf("  discarded by COMMANDMODE's purge: %llu frames in all, at most %llu in one block\n",
              static_cast<unsigned long long>(purged), static_cast<unsigned long long>(purgedMax));
  std::printf("  private bytes %llu -> %llu, handles %lu -> %lu\n", static_cast<unsigned long long>(start.privateBytes),
              static_cast<unsigned long long>(end.privateBytes), start.handles, end.handles);
  RecordProperty("frames_sent", static_cast<int>(sent));
  RecordProperty("purged_frames", static_cast<int>(purged));

  EXPECT_EQ(failedBlocks, 0) << "command blocks with a failed or wrong command";
  EXPECT_EQ(seq.wrong.load(), 0u) << "samples out of order or with a wrong value";
  EXPECT_EQ(stray, 0u) << "samples lost other than by COMMANDMODE's purge";
  EXPECT_EQ(seq.next.load(), sent) << "every frame is accounted for";
  EXPECT_EQ(seq.delivered.load() + purged, sent);
  EXPECT_EQ(sim().Dropped(1), 0u) << "the receive queue overflowed";
  EXPECT_LE(end.handles, start.handles + 2) << "handles grow";
  if (!SANITIZED) EXPECT_LE(end.privateBytes, start.privateBytes + (1u << 20)) << "private bytes grow";
  driver().CLOSEPORT();
}

INSTANTIATE_TEST_SUITE_P(BothModes, Soak, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool> &info) {
                           return std::string(info.param ? "CrossThread" : "CallerThread");
                         });

}  // namespace
