// Timing harness of the driver under Wine, against the simulator.
//
//   zrk_bench.exe list          the runs, one a line:
//                               "<session> <processes> <run> [<mode>]"
//   zrk_bench.exe RUN [MODE]    one run: "key value" lines on stdout
//
// A figure is one function below that prints "key value" lines, one line
// per repetition (a key printed seven times has seven repetitions); the
// FIGURES table names the run each figure belongs to, RUNS says how each
// run is started. bench/run.sh starts every run listed, the "pinned" ones
// with the whole Wine session on one CPU, and bench/report.py gives each
// key's min, median and max.
//
// A selection of the cross-thread or queue mode cannot be undone while the
// driver is loaded, so a run that delivers samples is started once per
// mode, each in a process of its own.
// The sample queue is measured as a third mode when the driver exports
// SETQUEUEMODE, and its block reads (several devices, frame counts, times
// and markers) in a run of their own when the driver reads blocks.
#include <windows.h>
#include <intrin.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "bench/common/block_reads.h"
#include "bench/common/paced_frames.h"
#include "stream/decoder.h"
#include "tests/win/fixture.h"

namespace {

// ------------------------------------------------------------- clock, statistics, output

double qpcFrequency() {
  static const double frequency = [] {
    LARGE_INTEGER f;
    QueryPerformanceFrequency(&f);
    return static_cast<double>(f.QuadPart);
  }();
  return frequency;
}

std::int64_t qpcNow() {
  LARGE_INTEGER t;
  QueryPerformanceCounter(&t);
  return t.QuadPart;
}

double secondsBetween(std::int64_t a, std::int64_t b) { return static_cast<double>(b - a) / qpcFrequency(); }

double msSince(std::int64_t start) { return secondsBetween(start, qpcNow()) * 1000.0; }

using bench::median;
using bench::quantile;

// One repetition of a figure; a frame that never arrived makes a latency
// "inf".
void figure(const std::string &name, double value) {
  if (std::isinf(value))
    std::printf("%s %sinf\n", name.c_str(), value < 0 ? "-" : "");
  else
    std::printf("%s %.6g\n", name.c_str(), value);
  std::fflush(stdout);
}

int envInt(const char *name, int fallback) {
  const char *text = std::getenv(name);
  return text && *text ? std::atoi(text) : fallback;
}

using bench::LINE_RATE;

void addBenchDevice() {
  sim().Reset();
  sim().AddDevice("ZRK bench");
  calibrateUnit();
}

std::uint64_t fileTimeTicks(const FILETIME &t) {
  return (static_cast<std::uint64_t>(t.dwHighDateTime) << 32) | t.dwLowDateTime;
}

// Kernel plus user time in seconds (FILETIME ticks are 100 ns; Wine
// advances them in steps of 10 ms).
double threadCpuSeconds(HANDLE thread) {
  FILETIME created, exited, kernel, user;
  if (!thread || !GetThreadTimes(thread, &created, &exited, &kernel, &user)) return NAN;
  return static_cast<double>(fileTimeTicks(kernel) + fileTimeTicks(user)) * 1e-7;
}

double processCpuSeconds() {
  FILETIME created, exited, kernel, user;
  GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user);
  return static_cast<double>(fileTimeTicks(kernel) + fileTimeTicks(user)) * 1e-7;
}

// ------------------------------------------------------------- CPU time as Linux counts it

// Under Wine every thread of this process is a Linux thread, and the wine
// server, which carries every cross-thread message, wait and handle of the
// session, is a Linux process of its own. Wine's GetThreadTimes and
// GetProcessTimes move in steps of 10 ms; Linux keeps each thread's run
// time in nanoseconds, the first field of /proc/<pid>/task/<tid>/schedstat.
// Drive Z: is the Linux root. The wine server opens the files a program
// opens, so Z:\proc\self is the server's own entry, and this process's
// entry has to be found by its Linux pid.
std::string readText(const std::wstring &path) {
  HANDLE f = CreateFileW(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                         OPEN_EXISTING, 0, nullptr);
  if (f == INVALID_HANDLE_VALUE) return {};
  std::string text;
  char buf[4096];
  DWORD got = 0;
  while (ReadFile(f, buf, sizeof buf, &got, nullptr) && got > 0) text.append(buf, got);
  CloseHandle(f);
  return text;
}

bool allDigits(const wchar_t *name) {
  if (!*name) return false;
  for (; *name; ++name)
    if (*name < L'0' || *name > L'9') return false;
  return true;
}

// The numeric entries of a /proc folder: processes, or a process's threads.
std::vector<std::wstring> numericEntries(const std::wstring &dir) {
  std::vector<std::wstring> out;
  WIN32_FIND_DATAW found;
  HANDLE h = FindFirstFileW((dir + L"\\*").c_str(), &found);
  if (h == INVALID_HANDLE_VALUE) return out;
  do {
    if (allDigits(found.cFileName)) out.emplace_back(found.cFileName);
  } while (FindNextFileW(h, &found));
  FindClose(h);
  return out;
}

// Run time in nanoseconds of each thread of a Linux process, by thread id.
using TaskTimes = std::map<std::wstring, std::uint64_t>;

TaskTimes taskTimes(const std::wstring &procDir) {
  TaskTimes out;
  if (procDir.empty()) return out;
  for (const std::wstring &tid : numericEntries(procDir + L"\\task")) {
    const std::string text = readText(procDir + L"\\task\\" + tid + L"\\schedstat");
    if (!text.empty()) out[tid] = std::strtoull(text.c_str(), nullptr, 10);
  }
  return out;
}

// What the threads ran between two readings: those in both by the
// difference, those started since in full, leaving out `skip`. A thread
// that ended in between takes its time with it (the process's figures
// are taken while its threads run).
double secondsRun(const TaskTimes &from, const TaskTimes &to, const std::wstring &skip = L"") {
  std::uint64_t ns = 0;
  for (const auto &[tid, t] : to) {
    if (tid == skip) continue;
    const auto was = from.find(tid);
    ns += was == from.end() ? t : t - std::min(t, was->second);
  }
  return static_cast<double>(ns) * 1e-9;
}

// This process's Linux entry, "Z:\proc\<pid>": among the processes named
// as this program, the one that maps a file only it has made.
std::wstring findOwnProcDir() {
  wchar_t temp[MAX_PATH], exe[MAX_PATH];
  GetTempPathW(MAX_PATH, temp);
  const std::wstring markName = L"zrk_bench_self_" + std::to_wstring(GetCurrentProcessId()) + L".map";
  HANDLE mark = CreateFileW((std::wstring(temp) + markName).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr,
                            CREATE_ALWAYS, FILE_FLAG_DELETE_ON_CLOSE, nullptr);
  if (mark == INVALID_HANDLE_VALUE) return {};
  DWORD wrote = 0;
  WriteFile(mark, "zrk", 3, &wrote, nullptr);
  HANDLE section = CreateFileMappingW(mark, nullptr, PAGE_READONLY, 0, 0, nullptr);
  void *view = section ? MapViewOfFile(section, FILE_MAP_READ, 0, 0, 0) : nullptr;
  std::string markText;
  for (wchar_t c : markName) markText += static_cast<char>(c);
  // Linux names a process by the first 15 bytes of its program's name.
  GetModuleFileNameW(nullptr, exe, MAX_PATH);
  std::string comm;
  const wchar_t *slash = std::wcsrchr(exe, L'\\');
  for (const wchar_t *c = slash ? slash + 1 : exe; *c && comm.size() < 15; ++c) comm += static_cast<char>(*c);
  std::wstring found;
  for (const std::wstring &pid : numericEntries(L"Z:\\proc")) {
    const std::wstring dir = L"Z:\\proc\\" + pid;
    std::string name = readText(dir + L"\\comm");
    while (!name.empty() && (name.back() == '\n' || name.back() == '\r')) name.pop_back();
    if (_stricmp(name.c_str(), comm.c_str()) != 0) continue;
    if (readText(dir + L"\\maps").find(markText) != std::string::npos) {
      found = dir;
      break;
    }
  }
  if (view) UnmapViewOfFile(view);
  if (section) CloseHandle(section);
  CloseHandle(mark);
  return found;
}

const std::wstring &ownProcDir() {
  static const std::wstring dir = [] {
    std::wstring d = findOwnProcDir();
    if (d.empty()) std::fprintf(stderr, "this process's entry in /proc was not found\n");
    return d;
  }();
  return dir;
}

// The wine server of this session, "Z:\proc\<pid>".
const std::wstring &serverProcDir() {
  static const std::wstring dir = [] {
    const std::string stat = readText(L"Z:\\proc\\self\\stat");
    const size_t open = stat.find(" (");
    if (open == std::string::npos || stat.compare(open + 2, 10, "wineserver") != 0) {
      std::fprintf(stderr, "the wine server's entry in /proc was not found\n");
      return std::wstring();
    }
    return L"Z:\\proc\\" + std::to_wstring(std::strtoul(stat.c_str(), nullptr, 10));
  }();
  return dir;
}

// The thread of this process that takes the readings: the one whose run
// time grows while it reads them one after another, the others asleep.
std::wstring readingThread() {
  TaskTimes a = taskTimes(ownProcDir()), b;
  for (int pass = 0; pass < 3; ++pass) b = taskTimes(ownProcDir());
  std::wstring busiest;
  std::uint64_t most = 0;
  for (const auto &[tid, t] : b) {
    const auto was = a.find(tid);
    const std::uint64_t grew = was == a.end() ? 0 : t - std::min(t, was->second);
    if (grew > most) most = grew, busiest = tid;
  }
  return busiest;
}

// This process's threads and the wine server's, read together.
struct CpuReading {
  TaskTimes process, server;
};

CpuReading readCpu() { return {taskTimes(ownProcDir()), taskTimes(serverProcDir())}; }

// The driver's stream reader: the thread other than this one and the
// host's whose queue looks the simulator logs.
DWORD findReaderThread(DWORD hostThread) {
  sim().LogIdlePolls(1);
  sim().LogClear();
  DWORD reader = 0;
  waitUntil(
      [&] {
        for (const SimCall &c : simCalls("FT_GetQueueStatus"))
          if (c.thread != GetCurrentThreadId() && c.thread != hostThread) reader = c.thread;
        return reader != 0;
      },
      2000);
  sim().LogIdlePolls(0);
  return reader;
}

// ------------------------------------------------------------- runs and modes

enum class Mode { None, CallerThread, CrossThread, Queue };

const char *modeName(Mode mode) {
  switch (mode) {
    case Mode::CallerThread:
      return "caller_thread";
    case Mode::CrossThread:
      return "cross_thread";
    case Mode::Queue:
      return "queue";
    default:
      return "";
  }
}

struct Context {
  Mode mode = Mode::None;
  bool pinned = false;
  // base_<mode>, and _pinned in a pinned session.
  std::string key(const char *base) const {
    std::string k = base;
    if (mode != Mode::None) k += std::string("_") + modeName(mode);
    if (pinned) k += "_pinned";
    return k;
  }
  bool callback() const { return mode == Mode::CallerThread || mode == Mode::CrossThread; }
};

// The queue exports, found by name in drivers that have them.
struct QueueApi {
  intptr_t(ZRK_CALL *SETQUEUEMODE)(int32_t capacity) = nullptr;
  intptr_t(ZRK_CALL *READSAMPLES)(int32_t *channels, float *values, int32_t max, int32_t timeoutMs) = nullptr;
  intptr_t(ZRK_CALL *LOSTSAMPLES)() = nullptr;
};

template <class Fn>
void bindByName(const char *name, Fn &slot) {
  // Through void(*)(), which GCC lets any function pointer be cast from.
  slot = reinterpret_cast<Fn>(reinterpret_cast<void (*)()>(GetProcAddress(driver().module, name)));
}

const QueueApi &queueApi() {
  static const QueueApi api = [] {
    QueueApi q;
    bindByName("SETQUEUEMODE", q.SETQUEUEMODE);
    bindByName("READSAMPLES", q.READSAMPLES);
    bindByName("LOSTSAMPLES", q.LOSTSAMPLES);
    return q;
  }();
  return api;
}

bool driverHasQueue() {
  const QueueApi &q = queueApi();
  return q.SETQUEUEMODE && q.READSAMPLES && q.LOSTSAMPLES;
}

// ------------------------------------------------------------- where samples go

// Every sample goes to the current sink, whichever way it arrives: through
// the callback of a callback mode, or from the thread that drains the
// queue. A timed sink gets each sample's arrival time; the others get 0
// and cost no clock read, as a host's callback would.
struct Sink {
  void (*take)(int32_t channel, float value, std::int64_t when);
  bool timed;
};

std::atomic<std::uint64_t> discarded{0};
void discardSample(int32_t, float, std::int64_t) { discarded.fetch_add(1, std::memory_order_relaxed); }
const Sink DISCARD{discardSample, false};

std::atomic<const Sink *> sink{&DISCARD};

void setSink(const Sink &s) { sink.store(&s, std::memory_order_release); }

void ZRK_CALL onSample(int32_t channel, float value) {
  const Sink *s = sink.load(std::memory_order_acquire);
  s->take(channel, value, s->timed ? qpcNow() : 0);
}

// Waits until no sample has come for 100 ms (at most 30 s).
void waitQuiet() {
  for (int i = 0; i < 300; ++i) {
    const std::uint64_t before = discarded.load();
    Sleep(100);
    if (discarded.load() == before) return;
  }
}

// ------------------------------------------------------------- a port open in one delivery mode

// The thread that called OPENPORT: in the default mode every callback runs
// inside its message loop, and only it may reopen the port there. The
// figures run on another thread and hand it jobs.
constexpr UINT RUN_JOB = WM_APP + 1;
struct Job {
  void (*run)();
  HANDLE done;
};

struct Delivery {
  Context ctx;
  DWORD hostThread = 0;
  HWND window = nullptr;  // where the samples are sent (callback modes)
  HANDLE reader = nullptr;
  HANDLE drainer = nullptr;  // queue mode
  std::atomic<bool> stopDrain{false};
  intptr_t openResult = 0;
  bool blockReads = false;  // queue mode: the driver reads blocks too
} delivery;

void onHostThread(void (*run)()) {
  Job job{run, CreateEventW(nullptr, FALSE, FALSE, nullptr)};
  PostThreadMessageW(delivery.hostThread, RUN_JOB, 0, reinterpret_cast<LPARAM>(&job));
  WaitForSingleObject(job.done, INFINITE);
  CloseHandle(job.done);
}

void openOnHost() { delivery.openResult = driver().OPENPORT(); }
void closeOnHost() { driver().CLOSEPORT(); }

// Each OPENPORT starts a run with a window and threads of its own: the
// window that runs the callbacks and the reader are looked up again.
void findRunThreads() {
  if (delivery.ctx.mode == Mode::CallerThread) {
    wchar_t title[32];
    wsprintfW(title, L"ZRK%lu", delivery.hostThread);
    delivery.window = findOwnWindow(title);
  } else if (delivery.ctx.mode == Mode::CrossThread) {
    delivery.window = findOwnWindow(L"Events");
  }
  if (delivery.reader) CloseHandle(delivery.reader);
  const DWORD readerId = findReaderThread(delivery.hostThread);
  delivery.reader = readerId ? OpenThread(THREAD_QUERY_LIMITED_INFORMATION, FALSE, readerId) : nullptr;
}

// A clean start for the next stream: what the last one left is drained
// away, and OPENPORT's start-up purges the device's queue.
bool reopenDelivery() {
  setSink(DISCARD);
  onHostThread(closeOnHost);
  waitQuiet();
  onHostThread(openOnHost);
  findRunThreads();
  if (delivery.ctx.mode == Mode::Queue) queueApi().LOSTSAMPLES();
  return delivery.openResult == 0;
}

void closeDelivery() {
  setSink(DISCARD);
  onHostThread(closeOnHost);
  waitQuiet();
}


// The host of the queue mode: drains in blocks of up to 4096 samples.
DWORD WINAPI drainQueue(void *) {
  std::vector<int32_t> channels(4096);
  std::vector<float> values(4096);
  while (!delivery.stopDrain.load()) {
    const auto n = static_cast<int32_t>(queueApi().READSAMPLES(channels.data(), values.data(), 4096, 20));
    if (n <= 0) {
      if (n < 0) Sleep(1);
      continue;
    }
    const Sink *s = sink.load(std::memory_order_acquire);
    const std::int64_t when = s->timed ? qpcNow() : 0;
    for (int32_t i = 0; i < n; ++i) s->take(channels[i], values[i], when);
  }
  return 0;
}

// ------------------------------------------------------------- a paced stream, as a device sends it

// The bookkeeping (bench/common/paced_frames.h) counts in
// QueryPerformanceCounter's ticks.
bench::PacedFrames paced;
struct {
  CpuReading start, end;  // at the start and when the last frame fell due
  double readerStart = 0, readerEnd = 0;
} pacedCpu;

void recordPaced(int32_t channel, float value, std::int64_t when) { bench::recordFrame(paced, channel, value, when); }
const Sink PACED{recordPaced, true};

// Starts the stream and watches it until the last measured frame is due:
// the backlog (frames the device sent that the host has not taken yet)
// every 100 ms. The simulator works out what the device sent whenever it
// is looked at, so the count it gives is the schedule's at that moment.
// The CPU readings bracket the stream.
DWORD WINAPI watchPaced(void *) {
  SetThreadPriority(GetCurrentThread(), THREAD_PRIORITY_HIGHEST);
  pacedCpu.start = readCpu();
  pacedCpu.readerStart = threadCpuSeconds(delivery.reader);
  paced.t0 = qpcNow();
  sim().StreamStart(1, paced.rate, 0xFF, SIM_WAVE_SEQUENCE, 0);
  const auto end = static_cast<std::int64_t>(bench::dueTicks(paced, paced.frames - 1));
  for (;;) {
    const std::int64_t now = qpcNow();
    if (now >= end) break;
    Sleep(static_cast<DWORD>(std::clamp(secondsBetween(now, end) * 1000.0, 1.0, 100.0)));
    bench::noteBacklog(paced, sim().StreamSent(1));
  }
  paced.deliveredAtEnd = paced.delivered.load();
  pacedCpu.readerEnd = threadCpuSeconds(delivery.reader);
  pacedCpu.end = readCpu();
  return 0;
}

struct PacedResult {
  bool ran = false;
  double ratio = 0;          // delivered within 50 ms of due / generated
  double deliveredPerS = 0;  // the rate delivered by the time the last frame was due
  bool lossless = false;     // every frame once, in order and in time
  double processCpuSeconds = NAN, serverCpuSeconds = NAN, readerCpuSeconds = NAN;
  std::vector<double> latencyMs;  // every generated frame; +inf for one that never arrived
};

PacedResult runPaced(double rate, double seconds) {
  PacedResult out;
  if (!reopenDelivery()) {
    std::fprintf(stderr, "OPENPORT gave %ld\n", static_cast<long>(delivery.openResult));
    return out;
  }
  bench::resetPaced(paced, rate, seconds, qpcFrequency());
  const std::uint64_t droppedBefore = sim().Dropped(1);

  setSink(PACED);
  HANDLE watcher = CreateThread(nullptr, 0, watchPaced, nullptr, 0, nullptr);
  WaitForSingleObject(watcher, INFINITE);
  CloseHandle(watcher);
  waitUntil([] { return paced.delivered.load() >= paced.frames; }, bench::GRACE_MS);
  sim().StreamStop(1);
  const intptr_t lost = delivery.ctx.mode == Mode::Queue ? queueApi().LOSTSAMPLES() : 0;
  closeDelivery();

  std::uint64_t inTime = 0;
  out.latencyMs = bench::latenciesMs(paced, inTime);
  if (envInt("ZRK_BENCH_TRACE", 0)) bench::traceBySecond(paced, out.latencyMs);
  out.ran = true;
  out.ratio = static_cast<double>(inTime) / static_cast<double>(paced.frames);
  out.deliveredPerS = static_cast<double>(paced.deliveredAtEnd) / seconds;
  out.processCpuSeconds = secondsRun(pacedCpu.start.process, pacedCpu.end.process);
  out.serverCpuSeconds = secondsRun(pacedCpu.start.server, pacedCpu.end.server);
  if (delivery.reader) out.readerCpuSeconds = pacedCpu.readerEnd - pacedCpu.readerStart;
  if (ownProcDir().empty()) out.processCpuSeconds = NAN;
  if (serverProcDir().empty()) out.serverCpuSeconds = NAN;
  out.lossless = inTime == paced.frames && paced.outOfOrder.load() == 0 && paced.foreign.load() == 0 &&
                 sim().Dropped(1) == droppedBefore && lost == 0;
  bench::printPacedRun(paced, delivery.ctx.key("paced").c_str(), seconds, out.ratio, out.lossless);
  std::fprintf(stderr, "\n");
  return out;
}

// ------------------------------------------------------------- the driver's own time per sample

// The driver's import of SendMessageTimeoutW (its reader sends each sample
// with it, in slices) is pointed at a wrapper that stamps the time stamp
// counter on entry and on return of each sample message.
// Between the return of one and the entry of the next, the reader runs
// only the driver's own work for a sample: the hand-over, the scaling and
// its checks.
using SendFn = LRESULT(WINAPI *)(HWND, UINT, WPARAM, LPARAM, UINT, UINT, PDWORD_PTR);
SendFn realSend = nullptr;
// The window message that carries a sample from the driver's reader.
constexpr UINT SAMPLE_MESSAGE = 0x720;

struct SendStamps {
  std::vector<std::uint64_t> enter, leave;
  std::atomic<size_t> count{0};
  std::atomic<bool> on{false};
} stamps;

LRESULT WINAPI stampedSend(HWND window, UINT message, WPARAM wParam, LPARAM lParam, UINT flags, UINT timeout,
                           PDWORD_PTR out) {
  if (message != SAMPLE_MESSAGE || !stamps.on.load(std::memory_order_relaxed))
    return realSend(window, message, wParam, lParam, flags, timeout, out);
  const size_t i = stamps.count.load(std::memory_order_relaxed);
  const bool kept = i < stamps.enter.size();
  if (kept) stamps.enter[i] = __rdtsc();
  const LRESULT result = realSend(window, message, wParam, lParam, flags, timeout, out);
  if (kept) {
    stamps.leave[i] = __rdtsc();
    stamps.count.store(i + 1, std::memory_order_release);
  }
  return result;
}

// Replaces the import of `target` in module's import table.
bool patchImport(HMODULE module, void *target, void *replacement) {
  auto *base = reinterpret_cast<std::uint8_t *>(module);
  const auto *dos = reinterpret_cast<const IMAGE_DOS_HEADER *>(base);
  const auto *nt = reinterpret_cast<const IMAGE_NT_HEADERS *>(base + dos->e_lfanew);
  const IMAGE_DATA_DIRECTORY &imports = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
  if (!imports.VirtualAddress) return false;
  for (auto *d = reinterpret_cast<IMAGE_IMPORT_DESCRIPTOR *>(base + imports.VirtualAddress); d->Name; ++d) {
    for (auto *t = reinterpret_cast<IMAGE_THUNK_DATA *>(base + d->FirstThunk); t->u1.Function; ++t) {
      if (reinterpret_cast<void *>(t->u1.Function) != target) continue;
      DWORD old = 0;
      if (!VirtualProtect(&t->u1.Function, sizeof t->u1.Function, PAGE_READWRITE, &old)) return false;
      t->u1.Function = reinterpret_cast<ULONG_PTR>(replacement);
      VirtualProtect(&t->u1.Function, sizeof t->u1.Function, old, &old);
      return true;
    }
  }
  return false;
}

bool stampSampleSends() {
  if (realSend) return true;
  auto *send = reinterpret_cast<void *>(GetProcAddress(GetModuleHandleW(L"user32.dll"), "SendMessageTimeoutW"));
  realSend = reinterpret_cast<SendFn>(send);
  if (!send || !patchImport(driver().module, send, reinterpret_cast<void *>(stampedSend))) {
    std::fprintf(stderr, "the driver's SendMessageTimeoutW import was not found\n");
    realSend = nullptr;
    return false;
  }
  return true;
}

// What the reader's decoder spends per frame of one full read (the least
// of a few passes), in microseconds: the per-read part of a sample's cost.
double decodeMicrosPerFrame() {
  std::vector<std::uint8_t> bytes(65532);
  const size_t frames = bytes.size() / zrk::FRAME_BYTES;
  for (size_t i = 0; i < frames; ++i)
    sim().EncodeFrame(static_cast<int>(i % 8) + 1, static_cast<float>(i) * 0.37f - 100.0f, &bytes[6 * i]);
  std::vector<zrk::RawSample> out(zrk::maxSamples(bytes.size()));
  double best = INFINITY;
  for (int pass = 0; pass < 20; ++pass) {
    const std::int64_t start = qpcNow();
    const size_t found = zrk::decodeFrames(bytes.data(), bytes.size(), out.data());
    const double us = secondsBetween(start, qpcNow()) * 1e6;
    if (found == frames) best = std::min(best, us);
  }
  return best / static_cast<double>(frames);
}

// ------------------------------------------------------------- bursts beside bare round trips

// What the callback saw of a burst. The callback runs on one thread at a
// time (the reader waits for each sample); the counters are atomics only
// because the figure's thread reads them.
struct Tally {
  std::atomic<std::uint64_t> count{0};
  std::atomic<std::uint64_t> wrong{0};
  std::atomic<std::int64_t> first{0};
  std::atomic<std::int64_t> last{0};
  // Only the first and the last sample read the clock, so the callback
  // costs what a host's does.
  std::uint64_t expected = 0;
  // Set by the last sample, so that the figure's thread sleeps through the
  // drain instead of polling beside it.
  HANDLE done = nullptr;
  std::uint32_t next[9] = {};
} tally;

void countSample(int32_t channel, float value, std::int64_t) {
  const std::uint64_t seen = tally.count.load(std::memory_order_relaxed);
  if (seen == 0) tally.first.store(qpcNow(), std::memory_order_relaxed);
  if (seen + 1 == tally.expected) {
    tally.last.store(qpcNow(), std::memory_order_relaxed);
    SetEvent(tally.done);
  }
  if (channel < 1 || channel > 8 || value != static_cast<float>(tally.next[channel])) {
    tally.wrong.fetch_add(1, std::memory_order_relaxed);
  }
  if (channel >= 1 && channel <= 8) tally.next[channel] = static_cast<std::uint32_t>(value) + 1;
  tally.count.fetch_add(1, std::memory_order_release);
}
const Sink COUNT{countSample, false};

// Bare SendMessageW round trips to the driver's window, i.e. to the thread
// that runs the callback: WM_NULL, which the window procedure passes to
// DefWindowProcW.
// The cross-thread mode's event thread looks at its messages only every
// 25 ms while it polls, so its window answers a few dozen sends a second:
// the count stops after half a second.
double sendRoundTripsPerSecond(HWND window, int n) {
  const auto limit = static_cast<std::int64_t>(qpcFrequency() / 2);
  std::int64_t start = qpcNow();
  for (int i = 0; i < 200 && qpcNow() - start < limit / 5; ++i) SendMessageW(window, WM_NULL, 0, 0);
  start = qpcNow();
  int sent = 0;
  while (sent < n && qpcNow() - start < limit) {
    SendMessageW(window, WM_NULL, 0, 0);
    ++sent;
  }
  return sent / secondsBetween(start, qpcNow());
}

// The frames of a burst, queued at once. The driver reads only when more
// than 50 bytes wait, and a poll on the delivering thread is quick enough
// to read a burst in pieces as the bridge hands it over, so a last piece of
// 8 frames or fewer would wait for the next burst: each burst carries 9
// frames more than are counted, which the next burst's first read takes.
constexpr std::uint64_t BURST = 3000;
constexpr std::uint64_t BURST_TAIL = 9;

struct Burst {
  double rate = 0;  // first to last callback
  bool whole = false;
  double driverUs = NAN, sendUs = NAN;  // per sample, from the stamps
};

// The gaps between sample messages of one read: their mean is the driver's
// own time per sample. Gaps over 100 us are left out: the reader lost its
// CPU there.
void readStamps(Burst &b, std::uint64_t tscStart, std::int64_t qpcStart) {
  const double tscPerUs = static_cast<double>(__rdtsc() - tscStart) / (secondsBetween(qpcStart, qpcNow()) * 1e6);
  const size_t n = stamps.count.load(std::memory_order_acquire);
  if (n < 2 || tscPerUs <= 0) return;
  double gaps = 0, inside = 0;
  size_t kept = 0;
  for (size_t i = 0; i + 1 < n; ++i) {
    const double gap = static_cast<double>(stamps.enter[i + 1] - stamps.leave[i]) / tscPerUs;
    inside += static_cast<double>(stamps.leave[i] - stamps.enter[i]) / tscPerUs;
    if (gap > 100) continue;
    gaps += gap;
    ++kept;
  }
  if (kept) b.driverUs = gaps / static_cast<double>(kept);
  b.sendUs = inside / static_cast<double>(n - 1);
}

Burst burstDrain() {
  tally.count.store(0);
  tally.wrong.store(0);
  tally.first.store(0);
  tally.last.store(0);
  tally.expected = BURST;
  if (!tally.done) tally.done = CreateEventW(nullptr, FALSE, FALSE, nullptr);
  ResetEvent(tally.done);
  stamps.enter.assign(BURST, 0);
  stamps.leave.assign(BURST, 0);
  stamps.count.store(0);
  stamps.on.store(realSend != nullptr);
  const std::uint64_t tscStart = __rdtsc();
  const std::int64_t qpcStart = qpcNow();
  sim().StreamBurst(1, BURST + BURST_TAIL);
  Burst b;
  WaitForSingleObject(tally.done, 120000);
  const bool arrived = waitUntil([&] { return tally.count.load() >= BURST; }, 1000);
  stamps.on.store(false);
  const double seconds = secondsBetween(tally.first.load(), tally.last.load());
  b.rate = seconds > 0 ? static_cast<double>(BURST - 1) / seconds : 0;
  b.whole = arrived && tally.wrong.load() == 0 && sim().Dropped(1) == 0;
  if (realSend) readStamps(b, tscStart, qpcStart);
  return b;
}

// ------------------------------------------------------------- figures: delivery

// Bursts of 3000 frames, each between bare SendMessageW round trips (the
// machine's speed drifts, so each burst is set against round trips
// measured right around it). The simulator's stream runs at a rate so
// low that only the bursts count, started before the bare round trips
// too, so that both see the same simulator.
void burstDelivery(const Context &ctx) {
  if (!ctx.callback()) return;
  const bool stamped = stampSampleSends();
  const double decodeUs = decodeMicrosPerFrame();
  if (!reopenDelivery()) return;
  std::fill(std::begin(tally.next), std::end(tally.next), 0u);
  setSink(COUNT);
  sim().StreamStart(1, 0.001, 0xFF, SIM_WAVE_SEQUENCE, 0);
  constexpr int SENDS = 2000;
  const int reps = envInt("ZRK_BENCH_BURSTS", 7);
  bool whole = true;
  for (int r = 0; r < reps; ++r) {
    const double before = sendRoundTripsPerSecond(delivery.window, SENDS);
    const Burst b = burstDrain();
    const double bare = (before + sendRoundTripsPerSecond(delivery.window, SENDS)) / 2;
    whole = whole && b.whole;
    std::fprintf(stderr, "%s burst %d: bare %.0f/s, delivered %.0f/s, driver %.3f us, send %.1f us\n",
                 modeName(ctx.mode), r, bare, b.rate, b.driverUs, b.sendUs);
    figure(ctx.key("send_roundtrips_per_s"), bare);
    figure(ctx.key("delivery_samples_per_s"), b.rate);
    figure(ctx.key("delivery_ratio"), b.rate / bare);
    if (stamped) {
      figure(ctx.key("driver_us_per_sample"), b.driverUs + decodeUs);
      figure(ctx.key("send_us_per_sample"), b.sendUs);
    }
  }
  figure(ctx.key("burst_whole"), whole ? 1 : 0);
  figure("decode_us_per_frame", decodeUs);
  sim().StreamStop(1);
  closeDelivery();
}

// From each frame's due time to its callback, every frame generated, at
// 1000 frames/s: three streams of 4 s. A driver that reads blocks has the
// queue mode's figures from the blocks run: from each frame's true send
// time to the return of READBLOCK.
void pacedLatency1000(const Context &ctx) {
  if (ctx.mode == Mode::Queue && delivery.blockReads) return;
  const std::string mode = modeName(ctx.mode);
  for (int r = 0; r < 3; ++r) {
    const PacedResult p = runPaced(1000, 4);
    if (!p.ran || p.latencyMs.empty()) continue;
    figure("latency_paced_1000_p50_ms_" + mode, quantile(p.latencyMs, 0.5));
    figure("latency_paced_1000_p99_ms_" + mode, quantile(p.latencyMs, 0.99));
    figure("paced_1000_lossless_" + mode, p.lossless ? 1 : 0);
  }
}

// The search for the highest rate delivered whole steps through streams of
// this length.
constexpr double SEARCH_SECONDS = 4;

// The highest paced rate up to the line rate that a stream delivers
// whole (every frame once, in order, within 50 ms), to within 2 %: the
// line rate itself when its run of 10 s held, else a bisection below it
// in streams of SEARCH_SECONDS, starting just under the rate that run
// delivered in time.
double maxLosslessRate(const PacedResult &full) {
  if (full.lossless) return LINE_RATE;
  double pass = 0, fail = LINE_RATE;
  double probe = std::floor(std::min(full.ratio * LINE_RATE * 0.95, LINE_RATE * 0.98));
  for (int step = 0; step < 8 && fail - pass > 0.02 * fail; ++step) {
    if (probe < 1 || probe <= pass || probe >= fail) probe = std::floor((pass + fail) / 2);
    const PacedResult p = runPaced(probe, SEARCH_SECONDS);
    if (!p.ran) break;
    (p.lossless ? pass : fail) = probe;
    probe = std::floor((pass + fail) / 2);
  }
  return pass;
}

// The full line rate for 10 s: the share delivered in time, the latency of
// every frame, the CPU a sample costs (this whole process and the wine
// server, which carries the messages; the server's and the reader's
// shares alone), and the highest paced rate delivered whole.
// ZRK_BENCH_LINE_RUNS repeats it all.
void lineRate(const Context &ctx) {
  const std::string mode = modeName(ctx.mode);
  for (int r = 0; r < envInt("ZRK_BENCH_LINE_RUNS", 1); ++r) {
    const PacedResult full = runPaced(LINE_RATE, 10);
    if (!full.ran) return;
    figure(ctx.key("line_rate_ratio"), full.ratio);
    const double samples = full.deliveredPerS * 10;
    if (samples > 0) {
      const double process = full.processCpuSeconds, server = full.serverCpuSeconds;
      if (!std::isnan(process) && !std::isnan(server))
        figure(ctx.key("delivery_cpu_us_per_sample"), (process + server) * 1e6 / samples);
      if (!std::isnan(server)) figure(ctx.key("delivery_wineserver_us_per_sample"), server * 1e6 / samples);
      if (!std::isnan(full.readerCpuSeconds))
        figure(ctx.key("reader_cpu_us_per_sample"), full.readerCpuSeconds * 1e6 / samples);
      if (ctx.mode == Mode::Queue && !ctx.pinned && !std::isnan(process) && !std::isnan(server))
        figure("queue_mode_cpu_us_per_sample", (process + server) * 1e6 / samples);
    }
    const std::string latency = ctx.pinned ? "latency_line_rate_pinned_" : "latency_line_rate_";
    figure(latency + "p50_ms_" + mode, quantile(full.latencyMs, 0.5));
    figure(latency + "p99_ms_" + mode, quantile(full.latencyMs, 0.99));
    if (ctx.mode == Mode::Queue && !ctx.pinned) figure("queue_mode_delivery_ratio_line_rate", full.ratio);
    figure(ctx.key("max_lossless_rate"), maxLosslessRate(full));
  }
}

// ------------------------------------------------------------- figures: start-up, commands, idle

// The first OPENPORT in a fresh process (each repetition is a process of
// its own), and then one in cross-thread mode, which starts the run's
// event thread and its window.
void openportCold(const Context &) {
  const std::int64_t loadStart = qpcNow();
  DriverApi &d = driver();
  figure("driver_load_ms", msSince(loadStart));
  addBenchDevice();
  d.INITIALISE(onSample);
  std::int64_t start = qpcNow();
  if (d.OPENPORT() == 0) figure("openport_cold_ms", msSince(start));
  d.CLOSEPORT();
  d.SETCROSSTHREADCALLBACK();
  start = qpcNow();
  if (d.OPENPORT() == 0) figure("openport_startup_cross_thread_ms", msSince(start));
  d.CLOSEPORT();
}

// OPENPORT again and again in one process, each ending the run before it
// and starting its own window and watcher thread.
void openportWarm(const Context &) {
  DriverApi &d = driver();
  addBenchDevice();
  d.INITIALISE(nullptr);
  d.OPENPORT();
  for (int i = 0; i < 9; ++i) {
    d.CLOSEPORT();
    const std::int64_t start = qpcNow();
    if (d.OPENPORT() == 0) figure("openport_startup_ms", msSince(start));
  }
  // What the start-up prescribes itself: the two 50 ms pauses of command
  // mode around the empty command.
  figure("openport_prescribed_sleep_ms", 100);
  figure("handle_faults_commands", sim().HandleFaults());
  d.CLOSEPORT();
}

// READCOMMAND("GAIN") against a device that answers at once: five blocks
// of 80, a median and a p99 per block.
void commandRoundTrip(const Context &) {
  DriverApi &d = driver();
  addBenchDevice();
  d.INITIALISE(nullptr);
  if (d.OPENPORT() != 0) return;
  int failures = 0;
  for (int block = 0; block < 5; ++block) {
    std::vector<double> ms;
    for (int i = 0; i < 80; ++i) {
      float value = 0;
      const std::int64_t start = qpcNow();
      if (d.READCOMMAND(L"GAIN", &value) != 0 || value != 1.0f) ++failures;
      ms.push_back(msSince(start));
    }
    figure("command_roundtrip_median_ms", median(ms));
    figure("command_roundtrip_p99_ms", quantile(ms, 0.99));
  }
  figure("command_failures", failures);
  d.CLOSEPORT();
}

// The 1 ms pause the exchange makes before each look at the queue, as the
// system timer grants it: four blocks of 50.
void sleepAsGranted(const Context &) {
  timeBeginPeriod(1);
  for (int block = 0; block < 4; ++block) {
    std::vector<double> ms;
    for (int i = 0; i < 50; ++i) {
      const std::int64_t start = qpcNow();
      Sleep(1);
      ms.push_back(msSince(start));
    }
    figure("sleep1_median_ms", median(ms));
  }
}

std::atomic<bool> stopSleeper{false};

DWORD WINAPI sleeperLoop(void *) {
  while (!stopSleeper.load()) Sleep(3);
  return 0;
}

// The reader's CPU time while slot 1 is open and silent, beside a bare
// thread that only sleeps 3 ms at a time (the reader's poll interval at
// the same 1 ms timer resolution), over the same three windows of 6 s.
void readerIdle(const Context &) {
  DriverApi &d = driver();
  addBenchDevice();
  d.INITIALISE(onSample);
  d.SETCROSSTHREADCALLBACK();
  if (d.OPENPORT() != 0) return;
  Sleep(200);
  const DWORD readerId = findReaderThread(GetCurrentThreadId());
  HANDLE reader = readerId ? OpenThread(THREAD_QUERY_LIMITED_INFORMATION, FALSE, readerId) : nullptr;

  // The polls are counted over one second of their own: logging each one
  // writes into the simulator's log, whose pages are fresh, and that is not
  // the reader's cost, so the CPU time is taken with idle polls unlogged.
  sim().LogIdlePolls(1);
  sim().LogClear();
  const std::int64_t countStart = qpcNow();
  Sleep(1000);
  const double countWall = secondsBetween(countStart, qpcNow());
  figure("reader_polls_per_s", static_cast<double>(simCalls("FT_GetQueueStatus").size()) / countWall);
  sim().LogIdlePolls(0);

  stopSleeper.store(false);
  timeBeginPeriod(1);
  HANDLE sleeper = CreateThread(nullptr, 0, sleeperLoop, nullptr, 0, nullptr);
  Sleep(200);
  for (int w = 0; w < 3; ++w) {
    const double r0 = threadCpuSeconds(reader), s0 = threadCpuSeconds(sleeper), p0 = processCpuSeconds();
    const std::int64_t start = qpcNow();
    Sleep(6000);
    const double wall = secondsBetween(start, qpcNow());
    const double r1 = threadCpuSeconds(reader), s1 = threadCpuSeconds(sleeper), p1 = processCpuSeconds();
    // Without the reader's own times the whole process's stand for them
    // (the other threads sleep meanwhile).
    figure("reader_idle_cpu_percent", (reader ? r1 - r0 : p1 - p0) / wall * 100.0);
    figure("process_idle_cpu_percent", (p1 - p0) / wall * 100.0);
    figure("bare_sleep3_loop_cpu_percent", (s1 - s0) / wall * 100.0);
  }
  figure("reader_thread_times_available", reader ? 1 : 0);
  stopSleeper.store(true);
  WaitForSingleObject(sleeper, INFINITE);
  CloseHandle(sleeper);
  if (reader) CloseHandle(reader);
  d.CLOSEPORT();
}

// ------------------------------------------------------------- figures: after CLOSEPORT

// Opens device 1 in the run's mode on this thread and lets it run a while,
// as a host does before it closes.
bool openInMode(const Context &ctx) {
  DriverApi &d = driver();
  if (ctx.callback()) d.INITIALISE(onSample);
  if (ctx.mode == Mode::CrossThread) d.SETCROSSTHREADCALLBACK();
  if (ctx.mode == Mode::Queue && (!driverHasQueue() || queueApi().SETQUEUEMODE(0) != 0)) return false;
  if (d.OPENPORT() != 0) return false;
  pumpMessages(300);
  return true;
}

// A host that is done with the device closes the port and may unload the
// driver; the device stays attached. The whole process's CPU over the
// second after CLOSEPORT (Linux's nanosecond account of every thread but
// the one taking the readings, which sleeps in between), and then, after
// a second OPENPORT and CLOSEPORT, how long FreeLibrary of the driver
// takes: what the driver's threads still do after CLOSEPORT.
void afterClosePort(const Context &ctx) {
  DriverApi &d = driver();
  addBenchDevice();
  if (!openInMode(ctx)) {
    std::fprintf(stderr, "OPENPORT in %s failed\n", modeName(ctx.mode));
    return;
  }
  d.CLOSEPORT();
  const std::wstring self = readingThread();
  const TaskTimes before = taskTimes(ownProcDir());
  const std::int64_t start = qpcNow();
  Sleep(1000);
  const TaskTimes after = taskTimes(ownProcDir());
  const double wall = secondsBetween(start, qpcNow());
  if (envInt("ZRK_BENCH_TRACE", 0)) {
    std::fprintf(stderr, "%ls, reading thread %ls\n", ownProcDir().c_str(), self.c_str());
    for (const auto &[tid, t] : after)
      std::fprintf(stderr, "  thread %ls: %.3f ms\n", tid.c_str(),
                   static_cast<double>(t - (before.count(tid) ? before.at(tid) : 0)) * 1e-6);
  }
  if (!ownProcDir().empty())
    figure(ctx.key("cpu_after_closeport_percent"), secondsRun(before, after, self) / wall * 100.0);

  if (!openInMode(ctx)) return;
  d.CLOSEPORT();
  const std::int64_t unload = qpcNow();
  unloadDriver(d);
  figure(ctx.key("unload_after_closeport_ms"), msSince(unload));
}

// ------------------------------------------------------------- figures: commands during a stream

// Global frame index of a sequence stream over all eight channels: frame i
// is channel i % 8 + 1 carrying i / 8. Frames missing from the index are
// lost; an index that goes back is a wrong sample.
struct Gaps {
  std::atomic<std::uint64_t> next{0};
  std::atomic<std::uint64_t> lost{0};
  std::atomic<std::uint64_t> wrong{0};
} gaps;

void ZRK_CALL gapSample(int32_t channel, float value) {
  const double index = static_cast<double>(value) * 8 + (channel - 1);
  const std::uint64_t next = gaps.next.load(std::memory_order_relaxed);
  if (channel < 1 || channel > 8 || value < 0 || value != std::floor(value) || index < static_cast<double>(next)) {
    gaps.wrong.fetch_add(1, std::memory_order_relaxed);
  } else {
    const auto i = static_cast<std::uint64_t>(index);
    gaps.lost.fetch_add(i - next, std::memory_order_relaxed);
    gaps.next.store(i + 1, std::memory_order_relaxed);
  }
}

// What a command costs a stream of 2000 frames/s: a plain READCOMMAND in
// the middle of the stream, the same inside COMMANDMODE ...
// EXECUTECOMMAND("RST"), and that block with every queue look 2 ms late;
// then OPENPORT of the streaming device. Cross-thread delivery, so this
// thread is free to time the commands.
void interleave2000(const Context &) {
  constexpr double RATE = 2000;
  const std::string prefix = "interleave_2000_";
  DriverApi &d = driver();
  addBenchDevice();
  d.INITIALISE(gapSample);
  d.SETCROSSTHREADCALLBACK();
  if (d.OPENPORT() != 0) return;
  sim().LogIdlePolls(0);
  sim().StreamStart(1, RATE, 0xFF, SIM_WAVE_SEQUENCE, 0);
  Sleep(1000);

  // Quiet period first: the stream alone loses nothing.
  const std::uint64_t quietStart = gaps.lost.load();
  Sleep(2000);
  figure(prefix + "quiet_lost_frames", static_cast<double>(gaps.lost.load() - quietStart));

  // The late looks let the stream that "RST" resumes reach the queue before
  // the reply is read, as a host thread held up between its write and its
  // first look does (a loaded machine, a slow bus).
  for (int kind = 0; kind <= 2; ++kind) {
    const std::string name = prefix + (kind == 2 ? "bracketed_late" : kind ? "bracketed" : "plain");
    if (kind == 2) sim().SetCallDelay("FT_GetQueueStatus", 2000);
    int ok = 0, timeouts = 0, other = 0;
    for (int i = 0; i < 12; ++i) {
      const std::uint64_t before = gaps.lost.load();
      const std::int64_t start = qpcNow();
      float value = 0;
      intptr_t rc;
      if (kind) {
        d.COMMANDMODE();
        rc = d.READCOMMAND(L"GAIN", &value);
        const intptr_t reset = d.EXECUTECOMMAND(L"RST");
        if (rc == 0 && reset != 0) rc = reset;
      } else {
        rc = d.READCOMMAND(L"GAIN", &value);
      }
      figure(name + "_ms_median", msSince(start));
      if (rc == 0 && value == 1.0f)
        ++ok;
      else if (rc == -100)
        ++timeouts;
      else
        ++other;
      Sleep(400);
      figure(name + "_lost_frames_median", static_cast<double>(gaps.lost.load() - before));
    }
    figure(name + "_ok", ok);
    figure(name + "_timeouts", timeouts);
    figure(name + "_other_results", other);
  }
  sim().ClearFaults();
  figure(prefix + "wrong_samples", static_cast<double>(gaps.wrong.load()));

  // OPENPORT's start-up ends with "RST", which resumes the stream, in time
  // or 2 ms late as above.
  for (int late = 0; late <= 1; ++late) {
    if (late) sim().SetCallDelay("FT_GetQueueStatus", 2000);
    for (int i = 0; i < 5; ++i) {
      d.CLOSEPORT();
      const std::int64_t start = qpcNow();
      d.OPENPORT();
      figure(prefix + (late ? "openport_streaming_late_ms_median" : "openport_streaming_ms_median"), msSince(start));
      Sleep(200);
    }
  }
  sim().ClearFaults();
  sim().StreamStop(1);
  d.CLOSEPORT();
}

// ------------------------------------------------------------- figures: the bridge's timing

// Under the simulator's default timing the device's replies and frames
// reach the host as through an FTDI bridge: in packets of up to 62 bytes,
// the reply's CR and the frames behind it in the same one. These figures
// run in every delivery mode (each mode's process prints one repetition of
// each key) at the full line rate.

// The frame index of a sequence stream over all eight channels (frame i is
// channel i % 8 + 1 carrying i / 8), with every gap in it.
struct SequenceGaps {
  std::atomic<std::uint64_t> next{0};
  std::atomic<std::uint64_t> wrong{0};
  std::mutex lock;
  std::vector<std::pair<std::uint64_t, std::uint64_t>> gaps;  // [from, to) never arrived
} sequence;

void takeSequence(int32_t channel, float value, std::int64_t) {
  const std::uint64_t next = sequence.next.load(std::memory_order_relaxed);
  const double index = static_cast<double>(value) * 8 + (channel - 1);
  if (channel < 1 || channel > 8 || value < 0 || value != std::floor(value) || index < static_cast<double>(next)) {
    sequence.wrong.fetch_add(1, std::memory_order_relaxed);
    return;
  }
  const auto i = static_cast<std::uint64_t>(index);
  if (i > next) {
    std::lock_guard<std::mutex> hold(sequence.lock);
    sequence.gaps.emplace_back(next, i);
  }
  sequence.next.store(i + 1, std::memory_order_release);
}
const Sink SEQUENCE{takeSequence, false};

void resetSequence() {
  std::lock_guard<std::mutex> hold(sequence.lock);
  sequence.next.store(0);
  sequence.wrong.store(0);
  sequence.gaps.clear();
}

// The reader leaves 50 bytes (8 frames) or fewer in the queue. Once the
// stream has ended, all but such a tail has arrived and the bridge has
// handed over the last frames, nine more of the sequence, pushed whole,
// bring them out. Returns the frames in all.
std::uint64_t flushSequence() {
  sim().StreamStop(1);
  std::uint64_t sent = sim().StreamSent(1);
  waitUntil([&] { return sequence.next.load() + 8 >= sent; }, 120000);
  Sleep(50);
  std::uint8_t tail[9 * 6];
  for (int i = 0; i < 9; ++i, ++sent)
    sim().EncodeFrame(static_cast<int>(sent % 8) + 1, static_cast<float>(sent / 8), tail + 6 * i);
  sim().Push(1, tail, sizeof tail);
  waitUntil([&] { return sequence.next.load() >= sent; }, 120000);
  return sent;
}

// The result of the start-up's "RST", from the driver's trace (ZRK_TRACE,
// set for this run before the driver loads): the last exchange of "RST".
std::wstring tracePath() {
  wchar_t dir[MAX_PATH];
  GetTempPathW(MAX_PATH, dir);
  return std::wstring(dir) + L"zrk_bench_trace_" + std::to_wstring(GetCurrentProcessId()) + L".txt";
}

int lastResetResult() {
  HANDLE f = CreateFileW(tracePath().c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                         nullptr, OPEN_EXISTING, 0, nullptr);
  if (f == INVALID_HANDLE_VALUE) return 1;
  std::string text;
  char buf[65536];
  DWORD got = 0;
  while (ReadFile(f, buf, sizeof buf, &got, nullptr) && got > 0) text.append(buf, got);
  CloseHandle(f);
  const std::string mark = "exchange \"!001:RST\\r\" -> ";
  const size_t at = text.rfind(mark);
  return at == std::string::npos ? 1 : std::atoi(text.c_str() + at + mark.size());
}

double openMs = 0;
void openTimedOnHost() {
  const std::int64_t start = qpcNow();
  delivery.openResult = driver().OPENPORT();
  openMs = msSince(start);
}

// OPENPORT of a device that streams at the full line rate until its
// command mode; the start-up's purges and the "RST" that resumes the
// stream, whose reply shares a packet with the first frames.
void openportStreamingDevice(const Context &) {
  for (int i = 0; i < 5; ++i) {
    setSink(DISCARD);
    onHostThread(closeOnHost);
    waitQuiet();
    sim().StreamStart(1, LINE_RATE, 0xFF, SIM_WAVE_SEQUENCE, 0);
    Sleep(200);
    onHostThread(openTimedOnHost);
    figure("openport_streaming_device_ms", openMs);
    figure("openport_streaming_device_result", static_cast<double>(delivery.openResult));
    figure("openport_streaming_device_rst_result", lastResetResult());
    sim().StreamStop(1);
  }
}

// READCOMMAND sent into a stream at the full line rate, without
// COMMANDMODE: each must be answered with its value, and no sample lost.
void commandsIntoStream(const Context &) {
  const int commands = envInt("ZRK_BENCH_STREAM_COMMANDS", 150);
  if (!reopenDelivery()) return;
  resetSequence();
  setSink(SEQUENCE);
  sim().StreamStart(1, LINE_RATE, 0xFF, SIM_WAVE_SEQUENCE, 0);
  Sleep(100);
  int failed = 0;
  for (int i = 0; i < commands; ++i) {
    float value = 0;
    if (driver().READCOMMAND(L"GAIN", &value) != 0 || value != 1.0f) ++failed;
    Sleep(10);
  }
  const std::uint64_t sent = flushSequence();
  std::uint64_t lost = sequence.wrong.load() + (sent - std::min(sent, sequence.next.load()));
  {
    std::lock_guard<std::mutex> hold(sequence.lock);
    for (const auto &gap : sequence.gaps) lost += gap.second - gap.first;
  }
  figure("stream_commands_sent", commands);
  figure("stream_command_failed", failed);
  figure("stream_command_lost_frames", static_cast<double>(lost));
  setSink(DISCARD);
}

// READCOMMAND into a stream at the full line rate, its reply sent in 2, 5
// or 8 pieces 5 ms apart, stream frames between them: each must come back
// with the whole reply's value.
void splitRepliesIntoStream(const Context &) {
  const int commands = envInt("ZRK_BENCH_SPLIT_REPLIES", 120);
  if (!reopenDelivery()) return;
  setSink(DISCARD);
  sim().StreamStart(1, LINE_RATE, 0xFF, SIM_WAVE_SEQUENCE, 0);
  Sleep(100);
  const std::uint32_t pieces[] = {2, 5, 8};
  int wrong = 0;
  for (int i = 0; i < commands; ++i) {
    const char reply[] = "12.5\r";
    sim().SetReply(1, "LEVEL?", reply, sizeof reply - 1, 0, pieces[i % 3]);
    float value = 0;
    if (driver().READCOMMAND(L"LEVEL", &value) != 0 || value != 12.5f) ++wrong;
  }
  sim().StreamStop(1);
  figure("split_replies_sent", commands);
  figure("split_reply_wrong", wrong);
}

// Blocks of COMMANDMODE, GAIN?, OFFS? and "RST" at the full line rate,
// with up to 3 ms of delivery jitter. A block fails when a command fails
// or a gap in the stream is more than its first purge could discard: what
// waited in the queue at its start (and on its way through the bridge),
// and what the device sent from then until it paused. A host slower than
// the line rate keeps the reader busy with one read for longer than a
// block: it then takes nothing from the queue while several blocks purge
// it, and one gap spans them. Such a gap ends where a block resumed the
// stream and begins no earlier than what waited in the queue at the first
// block whose pause came after its first frame.
void commandBlocks(const Context &) {
  const int blocks = envInt("ZRK_BENCH_BLOCKS", 500);
  if (!reopenDelivery()) return;
  sim().SetDelivery(1, SIM_DELIVERY_BRIDGE, 3000);
  resetSequence();
  setSink(SEQUENCE);
  DriverApi &d = driver();
  struct Block {
    std::uint64_t sentBefore, queued, pausedAt;
    bool failed;
  };
  std::vector<Block> run;
  sim().StreamStart(1, LINE_RATE, 0xFF, SIM_WAVE_SEQUENCE, 0);
  for (int k = 0; k < blocks; ++k) {
    Sleep(20);
    Block b{};
    b.sentBefore = sim().StreamSent(1);
    b.queued = sim().QueueBytes(1) / 6;
    const intptr_t mode = d.COMMANDMODE();
    b.pausedAt = sim().StreamSent(1);
    float gain = 0, offset = -1;
    const intptr_t g = d.READCOMMAND(L"GAIN", &gain);
    const intptr_t o = d.READCOMMAND(L"OFFS", &offset);
    const intptr_t r = d.EXECUTECOMMAND(L"RST");
    b.failed = mode != 0 || g != 0 || gain != 1.0f || o != 0 || offset != 0.0f || r != 0;
    run.push_back(b);
  }
  flushSequence();
  const auto slack = static_cast<std::uint64_t>(std::ceil(LINE_RATE * 0.005)) + 12;
  int stray = sequence.wrong.load() ? 1 : 0;
  {
    std::lock_guard<std::mutex> hold(sequence.lock);
    for (const auto &gap : sequence.gaps) {
      auto at = std::find_if(run.begin(), run.end(), [&](const Block &b) {
        return gap.second + slack >= b.sentBefore && gap.second <= b.pausedAt;
      });
      if (at == run.end()) {
        ++stray;
        std::fprintf(stderr, "command blocks: gap %llu..%llu ends at no block\n",
                     static_cast<unsigned long long>(gap.first), static_cast<unsigned long long>(gap.second));
        continue;
      }
      const auto first = std::find_if(run.begin(), at + 1, [&](const Block &b) { return b.pausedAt > gap.first; });
      const bool oneBlock = gap.second - gap.first <= at->queued + (at->pausedAt - at->sentBefore) + slack;
      const bool spanned = first < at && gap.first + slack + first->queued >= first->sentBefore;
      if (oneBlock || spanned) continue;
      at->failed = true;
      std::fprintf(stderr, "command blocks: gap %llu..%llu at block %lld (sent %llu, queued %llu, paused %llu)\n",
                   static_cast<unsigned long long>(gap.first), static_cast<unsigned long long>(gap.second),
                   static_cast<long long>(at - run.begin()), static_cast<unsigned long long>(at->sentBefore),
                   static_cast<unsigned long long>(at->queued), static_cast<unsigned long long>(at->pausedAt));
    }
  }
  const auto failed = std::count_if(run.begin(), run.end(), [](const Block &b) { return b.failed; });
  figure("command_blocks_run", blocks);
  figure("command_blocks_failed", static_cast<double>(failed + stray));
  sim().SetDelivery(1, SIM_DELIVERY_BRIDGE, 0);
  setSink(DISCARD);
}

// ------------------------------------------------------------- figures: block reads

// The queue mode's block reads (bench/common/block_reads.h), with the CPU
// of this process and of the wine server, as the delivery figures count it.
void blockReads(const Context &) {
  CpuReading mark;
  bench::BlockHost host{driver(),
                        sim(),
                        figure,
                        [&] { mark = readCpu(); },
                        [&]() -> double {
                          if (ownProcDir().empty() || serverProcDir().empty()) return NAN;
                          const CpuReading now = readCpu();
                          return secondsRun(mark.process, now.process) + secondsRun(mark.server, now.server);
                        },
                        envInt("ZRK_BENCH_LINE_RUNS", 1),
                        static_cast<double>(envInt("ZRK_BENCH_DRIFT_SECONDS", 60))};
  bench::blockFigures(host);
}

// ------------------------------------------------------------- the tables

struct Run {
  const char *name;
  const char *session;  // "unpinned", or "pinned": the whole Wine session on one CPU
  int processes;        // each a repetition in a fresh process
  bool perMode;         // once per delivery mode
  bool hosted;          // device 1 open in the mode on a host thread of its own
  bool win64Only;       // the protocol is the same in both builds
};

const Run RUNS[] = {
    {"cold", "unpinned", 7, false, false, false},      {"commands", "unpinned", 1, false, false, false},
    {"idle", "unpinned", 1, false, false, false},      {"delivery", "unpinned", 1, true, true, false},
    {"interleave", "unpinned", 1, false, false, true}, {"linerate", "pinned", 1, true, true, false},
    {"bridge", "unpinned", 1, true, true, false},      {"closeport", "unpinned", 3, true, false, false},
    {"blocks", "unpinned", 1, false, false, false},
};

struct Figure {
  const char *run;
  void (*measure)(const Context &);
};

// In the order they run within their run.
const Figure FIGURES[] = {
    {"cold", openportCold},
    {"commands", openportWarm},
    {"commands", commandRoundTrip},
    {"commands", sleepAsGranted},
    {"idle", readerIdle},
    {"delivery", burstDelivery},
    {"delivery", pacedLatency1000},
    {"delivery", lineRate},
    {"interleave", interleave2000},
    {"linerate", lineRate},
    {"bridge", openportStreamingDevice},
    {"bridge", commandsIntoStream},
    {"bridge", splitRepliesIntoStream},
    {"bridge", commandBlocks},
    {"closeport", afterClosePort},
    {"blocks", blockReads},
};

bool listed(const Run &run) {
#ifdef _WIN64
  return true;
#else
  return !run.win64Only;
#endif
}

std::vector<Mode> modesOffered() {
  std::vector<Mode> modes{Mode::CallerThread, Mode::CrossThread};
  if (driverHasQueue()) modes.push_back(Mode::Queue);
  return modes;
}

int listRuns() {
  for (const Run &run : RUNS) {
    if (!listed(run)) continue;
    if (!run.perMode) {
      std::printf("%s %d %s\n", run.session, run.processes, run.name);
      continue;
    }
    for (Mode mode : modesOffered()) std::printf("%s %d %s %s\n", run.session, run.processes, run.name, modeName(mode));
  }
  return 0;
}

void measureAll(const Run &run, const Context &ctx) {
  for (const Figure &f : FIGURES)
    if (std::strcmp(f.run, run.name) == 0) f.measure(ctx);
}

DWORD WINAPI measureDelivery(void *arg) {
  measureAll(*static_cast<const Run *>(arg), delivery.ctx);
  PostThreadMessageW(delivery.hostThread, WM_QUIT, 0, 0);
  return 0;
}

// Opens device 1 in the run's mode on this thread, which then serves as
// the host's thread (its message loop runs the callbacks of the default
// mode, and the reopens), while the figures run on another.
int runDelivery(const Run &run, const Context &ctx) {
  DriverApi &d = driver();
  addBenchDevice();
  sim().LogIdlePolls(0);
  // Room for any backlog a run builds: what the device sent is never
  // dropped, only late.
  sim().SetQueueLimit(1, 64u << 20);
  delivery.ctx = ctx;
  delivery.hostThread = GetCurrentThreadId();
  // A queue host is one that cannot give a callback at all.
  if (ctx.callback()) d.INITIALISE(onSample);
  if (ctx.mode == Mode::CrossThread) d.SETCROSSTHREADCALLBACK();
  if (ctx.mode == Mode::Queue && queueApi().SETQUEUEMODE(0) != 0) {
    std::fprintf(stderr, "SETQUEUEMODE failed\n");
    return 1;
  }
  if (ctx.mode == Mode::Queue) delivery.blockReads = bench::blockReadsWork(d);
  if (d.OPENPORT() != 0) {
    std::fprintf(stderr, "OPENPORT failed\n");
    return 1;
  }
  findRunThreads();
  if (ctx.callback() && !delivery.window) {
    std::fprintf(stderr, "no driver window\n");
    return 1;
  }
  if (ctx.mode == Mode::Queue) delivery.drainer = CreateThread(nullptr, 0, drainQueue, nullptr, 0, nullptr);

  // This thread's message queue exists before the figures post to it.
  MSG msg;
  PeekMessageW(&msg, nullptr, 0, 0, PM_NOREMOVE);
  HANDLE figures = CreateThread(nullptr, 0, measureDelivery, const_cast<Run *>(&run), 0, nullptr);
  // A host's message loop: sent messages (every sample in the default
  // mode) are handled inside GetMessageW.
  while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
    if (!msg.hwnd && msg.message == RUN_JOB) {
      const auto *job = reinterpret_cast<const Job *>(msg.lParam);
      job->run();
      SetEvent(job->done);
      continue;
    }
    TranslateMessage(&msg);
    DispatchMessageW(&msg);
  }
  WaitForSingleObject(figures, INFINITE);
  CloseHandle(figures);
  d.CLOSEPORT();
  if (delivery.drainer) {
    delivery.stopDrain.store(true);
    WaitForSingleObject(delivery.drainer, INFINITE);
    CloseHandle(delivery.drainer);
  }
  if (delivery.reader) CloseHandle(delivery.reader);
  figure(ctx.key("handle_faults"), sim().HandleFaults());
  return 0;
}

}  // namespace

int main(int argc, char **argv) {
  const std::string what = argc > 1 ? argv[1] : "";
  if (what == "list") return listRuns();
  // The bridge run reads the start-up's results from the driver's trace.
  if (what == "bridge") SetEnvironmentVariableW(L"ZRK_TRACE", tracePath().c_str());
  for (const Run &run : RUNS) {
    if (what != run.name || !listed(run)) continue;
    Context ctx;
    ctx.pinned = std::strcmp(run.session, "pinned") == 0;
    if (!run.perMode) {
      measureAll(run, ctx);
      return 0;
    }
    const std::string mode = argc > 2 ? argv[2] : "";
    for (Mode m : modesOffered()) {
      if (mode != modeName(m)) continue;
      ctx.mode = m;
      if (!run.hosted) {
        measureAll(run, ctx);
        return 0;
      }
      const int result = runDelivery(run, ctx);
      if (what == "bridge") {
        unloadDriver(driver());  // it holds the trace open
        DeleteFileW(tracePath().c_str());
      }
      return result;
    }
  }
  std::fprintf(stderr, "usage: zrk_bench list | RUN [MODE]  (the runs and modes: zrk_bench list)\n");
  return 2;
}
