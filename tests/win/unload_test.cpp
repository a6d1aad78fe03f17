// Unloading: a driver that leaves nothing of its own running once
// FreeLibrary has returned, whatever goes on meanwhile. Windows' alone: it
// checks the process's threads, windows and handles, and a thread's first
// window; on Linux the driver test (tests/linux/driver_test.cpp) checks
// that CLOSEPORT and dlclose leave no thread.
#include <atomic>
#include <csetjmp>
#include <cstdio>
#include <functional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "tests/win/fixture.h"

#include <dbt.h>
#include <tlhelp32.h>

namespace {

// Top-level windows of this process (other test processes share the
// desktop under Wine).
BOOL CALLBACK countIfOurs(HWND window, LPARAM count) {
  DWORD process = 0;
  GetWindowThreadProcessId(window, &process);
  if (process == GetCurrentProcessId()) ++*reinterpret_cast<int *>(count);
  return TRUE;
}

int windowsOfThisProcess() {
  int n = 0;
  EnumWindows(countIfOurs, reinterpret_cast<LPARAM>(&n));
  return n;
}

// The module a thread of this process started in ("?" when unknown).
std::string threadStartModule(DWORD threadId) {
  using QueryThread = LONG(WINAPI *)(HANDLE, int, void *, ULONG, ULONG *);
  static const auto query = reinterpret_cast<QueryThread>(
      reinterpret_cast<void *>(GetProcAddress(GetModuleHandleW(L"ntdll.dll"), "NtQueryInformationThread")));
  void *start = nullptr;
  HANDLE thread = OpenThread(THREAD_QUERY_INFORMATION, FALSE, threadId);
  if (thread && query) query(thread, 9 /* start address */, &start, sizeof start, nullptr);
  if (thread) CloseHandle(thread);
  HMODULE module = nullptr;
  char name[MAX_PATH] = "?";
  if (GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                         static_cast<const char *>(start), &module))
    GetModuleFileNameA(module, name, MAX_PATH);
  return name;
}

// Wine serves device notifications from a listener thread of sechost.dll
// that the first registration starts and that outlives it: a system
// service of the process, like a thread pool's idle workers, not a thread
// of the driver.
bool systemServiceThread(const std::string &module) {
  return module.size() >= 11 && _stricmp(module.c_str() + module.size() - 11, "sechost.dll") == 0;
}

template <class Visit>
void forEachThread(Visit visit) {
  HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
  THREADENTRY32 entry{};
  entry.dwSize = sizeof entry;
  for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry))
    if (entry.th32OwnerProcessID == GetCurrentProcessId()) visit(entry.th32ThreadID);
  CloseHandle(snapshot);
}

size_t threadCount() {
  size_t n = 0;
  forEachThread([&](DWORD id) {
    if (!systemServiceThread(threadStartModule(id))) ++n;
  });
  return n;
}

// For a failure message: each thread with the module it started in.
std::string describeThreads() {
  std::string out;
  forEachThread([&](DWORD id) { out += " [" + std::to_string(id) + " " + threadStartModule(id) + "]"; });
  return out;
}

std::atomic<long> callbacks{0};
std::atomic<long> callbacksAfterUnload{0};
std::atomic<bool> unloaded{false};

void ZRK_CALL countSample(int32_t, float) {
  callbacks.fetch_add(1);
  if (unloaded.load()) callbacksAfterUnload.fetch_add(1);
}

DWORD WINAPI unloadOnThisThread(void *driver) {
  unloadDriver(*static_cast<DriverApi *>(driver));
  unloaded.store(true);
  return 0;
}

// One load, open, stream and unload. The unload runs on this thread or on
// another one while this thread keeps dispatching messages.
void cycleOnce(bool crossThread, bool unloadFromOtherThread) {
  SimApi s;
  DriverApi d;
  ASSERT_TRUE(loadDriver(d, s));
  s.Reset();
  s.AddDevice("ZRK");
  calibrateUnit(s);
  callbacks.store(0);
  unloaded.store(false);
  d.INITIALISE(countSample);
  if (crossThread) d.SETCROSSTHREADCALLBACK();
  ASSERT_EQ(d.OPENPORT(), 0);
  s.StreamStart(1, 3000.0, 0xFF, SIM_WAVE_SEQUENCE, 0);
  ASSERT_TRUE(pumpUntil([] { return callbacks.load() > 50; }, 5000));

  if (unloadFromOtherThread) {
    // A bare system thread: the test runtime's thread library gives a mutex
    // an event the first time two of its threads contend for it, which the
    // handle count would see.
    HANDLE other = CreateThread(nullptr, 0, unloadOnThisThread, &d, 0, nullptr);
    ASSERT_NE(other, nullptr);
    pumpUntil([&] { return WaitForSingleObject(other, 0) == WAIT_OBJECT_0; }, 20000);
    CloseHandle(other);
  } else {
    unloadDriver(d);
    unloaded.store(true);
  }
  s.StreamStop(1);
  EXPECT_EQ(GetModuleHandleW(ZRK_DLL_NAME), nullptr);
  EXPECT_EQ(s.HandleFaults(), 0u);
}

class Unload : public ::testing::TestWithParam<bool> {};

TEST_P(Unload, TwentyCyclesLeaveNoThreadWindowHandleOrCallback) {
  const bool crossThread = GetParam();
  // Keep the simulator loaded across the cycles, as a host would keep its
  // own copy: each load of the driver binds the same one.
  HMODULE simulator = LoadLibraryW((exeFolder() + L"ftd2xx.dll").c_str());
  ASSERT_NE(simulator, nullptr);
  // The same for winmm.dll, which the driver imports (the simulator did
  // too, until its streams stopped needing a timer): Wine's winmm leaves a
  // few handles behind each time it is loaded afresh, which are not the
  // driver's to count.
  HMODULE winmm = LoadLibraryW(L"winmm.dll");
  ASSERT_NE(winmm, nullptr);
  // A thread the simulator ran for a stream would be the host's, not the
  // driver's: a stream before counting (today it runs on none).
  SimApi s;
  ASSERT_TRUE(bindSim(simulator, s));
  s.AddDevice("warm-up");
  s.StreamStart(1, 1.0, 1, SIM_WAVE_SEQUENCE, 1);
  s.StreamStop(1);
  const size_t threadsBefore = threadCount();
  // The first load also opens what the system sets up once per process
  // (user32's registry keys, the plug-and-play pipe and its listener); the
  // count is taken after it.
  unsigned handlesAfterFirst = 0;
  for (int cycle = 0; cycle < 20; ++cycle) {
    cycleOnce(crossThread, cycle % 2 == 1);
    if (HasFatalFailure()) return;
    if (cycle == 0) handlesAfterFirst = openHandleCount();
  }
  // Windows of other threads are closed once their thread dispatches.
  pumpMessages(300);
  EXPECT_EQ(callbacksAfterUnload.load(), 0);
  EXPECT_EQ(windowsOfThisProcess(), 0);
  // The pool's threads leave on their own shortly after the unload.
  EXPECT_TRUE(waitUntil([&] { return threadCount() <= threadsBefore; }, 10000))
      << threadCount() << " threads, " << threadsBefore << " before:" << describeThreads();
  EXPECT_EQ(openHandleCount(), handlesAfterFirst) << "handles left open by the loads";
  // A device change reaching the process after the unload must not land
  // in the driver's code.
  noticeDeviceChange();
  pumpMessages(50);
  FreeLibrary(simulator);
  FreeLibrary(winmm);
}

// A host thread waiting in READSAMPLES when another one unloads the driver
// is let go before the driver's code goes away.
TEST(UnloadQueue, EndsAWaitingReadBeforeFreeLibraryReturns) {
  SimApi s;
  DriverApi d;
  ASSERT_TRUE(loadDriver(d, s));
  s.Reset();
  s.AddDevice("ZRK");
  calibrateUnit(s);
  ASSERT_EQ(d.SETQUEUEMODE(0), 0);
  ASSERT_EQ(d.OPENPORT(), 0);
  std::atomic<intptr_t> result{-1};
  std::atomic<bool> returned{false};
  const ZRK_ReadSamplesFn readSamples = d.READSAMPLES;
  std::thread reader([&] {
    int32_t channels[4];
    float values[4];
    result.store(readSamples(channels, values, 4, 60000));
    returned.store(true);
  });
  Sleep(200);
  EXPECT_FALSE(returned.load());
  unloadDriver(d);
  EXPECT_TRUE(returned.load());
  reader.join();
  EXPECT_EQ(result.load(), 0);
  EXPECT_EQ(GetModuleHandleW(ZRK_DLL_NAME), nullptr);
}

INSTANTIATE_TEST_SUITE_P(BothModes, Unload, ::testing::Values(false, true),
                         [](const auto &info) { return info.param ? "CrossThread" : "CallerThread"; });

}  // namespace

namespace {

// --- unloading while something else goes on ---------------------------------

// A driver of this test's own, opened in one mode. The test keeps its own
// reference to the simulator, which stays usable after the unload.
struct OpenDriver {
  SimApi sim;
  DriverApi driver;
  HMODULE simulator = nullptr;
  ~OpenDriver() {
    if (simulator) FreeLibrary(simulator);
  }
  bool open(bool crossThread, SampleCallback callback) {
    simulator = LoadLibraryW((exeFolder() + L"ftd2xx.dll").c_str());
    if (!simulator || !loadDriver(driver, sim)) return false;
    sim.Reset();
    sim.AddDevice("ZRK");
    calibrateUnit(sim);
    driver.INITIALISE(callback);
    if (crossThread) driver.SETCROSSTHREADCALLBACK();
    return driver.OPENPORT() == 0;
  }
};

// Unloads on another thread, after `delayMs`, while this one runs
// `meanwhile` (given whether the unload has returned) until it has. An
// unload that hangs ends the test process: it would hang the test run.
void unloadMeanwhile(DriverApi &d, const std::function<void(const std::atomic<bool> &)> &meanwhile,
                     unsigned delayMs = 0) {
  std::atomic<bool> done{false};
  std::thread other([&] {
    Sleep(delayMs);
    unloadDriver(d);
    done.store(true);
  });
  meanwhile(done);
  if (!waitUntil([&] { return done.load(); }, 30000)) {
    std::fprintf(stderr, "FreeLibrary hangs\n");
    std::fflush(stderr);
    TerminateProcess(GetCurrentProcess(), 3);
  }
  other.join();
}

void keepDispatching(const std::atomic<bool> &done) {
  pumpUntil([&] { return done.load(); }, 30000);
}

class UnloadDuring : public ::testing::TestWithParam<bool> {};

TEST_P(UnloadDuring, AReopenAfterAnUnplugEndsCleanly) {
  const bool crossThread = GetParam();
  OpenDriver o;
  ASSERT_TRUE(o.open(crossThread, countSample));
  HWND window = crossThread ? findOwnWindow(L"Events") : callerThreadWindow();
  ASSERT_NE(window, nullptr);
  // The reopen's close of the unplugged device is slow, so the unload
  // begins while the reopen is under way (on this thread in the default
  // mode, which dispatches the change meanwhile).
  o.sim.SetCallDelay("FT_Close", 300000);
  o.sim.Unplug(1);
  PostMessageW(window, WM_DEVICECHANGE, DBT_DEVNODES_CHANGED, 0);
  unloadMeanwhile(o.driver, keepDispatching, 100);
  o.sim.ClearFaults();
  pumpMessages(300);
  EXPECT_EQ(GetModuleHandleW(ZRK_DLL_NAME), nullptr);
  EXPECT_EQ(o.sim.HandleFaults(), 0u);
}

TEST_P(UnloadDuring, AThreadMakingItsFirstWindowCalls) {
  const bool crossThread = GetParam();
  OpenDriver o;
  ASSERT_TRUE(o.open(crossThread, countSample));
  o.sim.StreamStart(1, 2000.0, 0xFF, SIM_WAVE_SEQUENCE, 0);
  pumpMessages(100);
  // Threads that start making windows at moments spread over the unload.
  std::atomic<bool> go{false};
  std::vector<std::thread> starters;
  for (int delay : {0, 50, 150, 250, 400, 600}) {
    starters.emplace_back([&go, delay] {
      while (!go.load()) Sleep(1);
      Sleep(delay);
      HWND shown = CreateWindowExW(0, L"STATIC", L"starter", WS_OVERLAPPEDWINDOW, 0, 0, 50, 50, nullptr, nullptr,
                                   nullptr, nullptr);
      ShowWindow(shown, SW_SHOW);
      pumpMessages(50);
      DestroyWindow(shown);
    });
  }
  go.store(true);
  unloadMeanwhile(o.driver, keepDispatching);
  for (auto &starter : starters) starter.join();
  o.sim.StreamStop(1);
  EXPECT_EQ(GetModuleHandleW(ZRK_DLL_NAME), nullptr);
}

INSTANTIATE_TEST_SUITE_P(BothModes, UnloadDuring, ::testing::Values(false, true),
                         [](const auto &info) { return info.param ? "CrossThread" : "CallerThread"; });

TEST(UnloadDuring, DefaultModeWhileTheOpeningThreadDoesNotDispatch) {
  OpenDriver o;
  ASSERT_TRUE(o.open(false, countSample));
  o.sim.StreamStart(1, 2000.0, 0xFF, SIM_WAVE_SEQUENCE, 0);
  // The reader now waits in a send to this thread, which only waits.
  Sleep(100);
  unloadMeanwhile(o.driver, [](const std::atomic<bool> &done) { waitUntil([&] { return done.load(); }, 30000); });
  // Dispatching again runs what was sent and posted to the driver's window.
  pumpMessages(300);
  o.sim.StreamStop(1);
  EXPECT_EQ(GetModuleHandleW(ZRK_DLL_NAME), nullptr);
  EXPECT_EQ(windowsOfThisProcess(), 0);
}

// A host tearing down: its callback can no longer run to its end.
HANDLE callbackMayReturn = nullptr;
void ZRK_CALL blockedSample(int32_t, float) { WaitForSingleObject(callbackMayReturn, INFINITE); }

TEST(UnloadDuring, ACallbackThatDoesNotReturnCostsOneBudgetAndKeepsTheModuleMapped) {
  callbackMayReturn = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  OpenDriver o;
  ASSERT_TRUE(o.open(true, blockedSample));
  o.sim.StreamStart(1, 2000.0, 0xFF, SIM_WAVE_SEQUENCE, 0);
  Sleep(100);
  const ULONGLONG start = GetTickCount64();
  unloadDriver(o.driver);
  const ULONGLONG took = GetTickCount64() - start;
  // One budget of 8 s for all the waits, not one per thread.
  EXPECT_LT(took, 12000u);
  EXPECT_NE(GetModuleHandleW(ZRK_DLL_NAME), nullptr) << "unmapped under a thread that still runs in it";
  // The callback returns into the driver, which lets its thread go.
  SetEvent(callbackMayReturn);
  Sleep(500);
  o.sim.StreamStop(1);
  EXPECT_EQ(o.sim.HandleFaults(), 0u);
}

// A callback that raises on its fifth sample, caught outside it: by the
// system at the driver's send of the sample (Wine does, for C++ and
// structured exceptions alike, as 64-bit Windows does at a callback from
// the kernel), or by the host's loop, here through a long jump back to it.
// A C++ exception ends a 32-bit host (the driver's frames carry no unwind
// tables), so that row is 64-bit only.
enum class Raise { CppException, StructuredException, AccessViolation, JumpToTheHostsLoop };
std::atomic<Raise> raising{Raise::StructuredException};
std::atomic<int> raisingCalls{0};
std::jmp_buf hostsLoop;

void ZRK_CALL raiseOnTheFifth(int32_t channel, float value) {
  recordSample(channel, value);
  if (raisingCalls.fetch_add(1) != 4) return;
  volatile int *volatile nowhere = nullptr;
  switch (raising.load()) {
    case Raise::CppException:
      throw std::runtime_error("from the callback");
    case Raise::StructuredException:
      RaiseException(0xE0000001u, 0, 0, nullptr);
      break;
    case Raise::AccessViolation:
      *nowhere = 1;
      break;
    case Raise::JumpToTheHostsLoop:
      std::longjmp(hostsLoop, 1);
  }
}

// The host's loop, catching what leaves a dispatch.
bool pumpCatching(const std::function<bool()> &done, unsigned ms) {
  const ULONGLONG end = GetTickCount64() + ms;
  setjmp(hostsLoop);
  while (!done() && GetTickCount64() < end) {
    try {
      pumpUntil([] { return true; }, 0);
    } catch (const std::exception &) {
    }
    Sleep(1);
  }
  return done();
}

TEST(UnloadDuring, ACallbackThatRaisesCostsItsSampleAloneAndHoldsNothingUp) {
  struct Case {
    const char *name;
    Raise raise;
    bool crossThread;
  } cases[] = {
#ifdef _WIN64
      {"C++ exception, default mode", Raise::CppException, false},
      {"C++ exception, cross-thread mode", Raise::CppException, true},
#endif
      {"structured exception, default mode", Raise::StructuredException, false},
      {"structured exception, cross-thread mode", Raise::StructuredException, true},
      {"access violation, default mode", Raise::AccessViolation, false},
      {"access violation, cross-thread mode", Raise::AccessViolation, true},
      {"long jump to the host's loop, default mode", Raise::JumpToTheHostsLoop, false},
  };
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    raising.store(c.raise);
    raisingCalls.store(0);
    clearReceived();
    OpenDriver o;
    ASSERT_TRUE(o.open(c.crossThread, raiseOnTheFifth));
    // A delivery stuck inside this thread's dispatch is ended from another
    // thread, so that the case fails instead of hanging.
    std::atomic<bool> finished{false};
    std::thread watchdog([&] {
      if (!waitUntil([&] { return finished.load(); }, 10000)) o.driver.CLOSEPORT();
    });
    // Two reads' worth: the rest of the first read after the raise, then
    // the next read.
    for (int batch = 0; batch < 2; ++batch) {
      std::vector<uint8_t> bytes;
      for (int i = 0; i < 20; ++i) {
        uint8_t frame[6];
        o.sim.EncodeFrame(1, static_cast<float>(batch * 20 + i), frame);
        bytes.insert(bytes.end(), frame, frame + 6);
      }
      o.sim.Push(1, bytes.data(), static_cast<uint32_t>(bytes.size()));
      EXPECT_TRUE(pumpCatching([&] { return receivedCount() >= static_cast<size_t>(batch * 20 + 20); }, 5000))
          << receivedCount() << " samples";
    }
    finished.store(true);
    watchdog.join();
    const auto got = received();
    ASSERT_EQ(got.size(), 40u) << "each sample reaches the callback once";
    for (size_t i = 0; i < got.size(); ++i) EXPECT_EQ(got[i].value, static_cast<float>(i));
    ULONGLONG start = GetTickCount64();
    o.driver.CLOSEPORT();
    EXPECT_LT(GetTickCount64() - start, 500u) << "CLOSEPORT waited for the callback that raised";
    start = GetTickCount64();
    unloadDriver(o.driver);
    EXPECT_LT(GetTickCount64() - start, 2000u) << "FreeLibrary waited for the callback that raised";
    EXPECT_EQ(GetModuleHandleW(ZRK_DLL_NAME), nullptr) << "the driver stayed mapped";
    EXPECT_EQ(o.sim.HandleFaults(), 0u);
  }
}

TEST(UnloadDuring, TenThreadsRetiredWindowsAllLeaveTheDriver) {
  OpenDriver o;
  ASSERT_TRUE(o.open(false, countSample));
  // Each thread opens in turn, making its own window and retiring the one
  // before; none of them dispatches until the driver is gone.
  HANDLE release = CreateEventW(nullptr, TRUE, FALSE, nullptr);
  std::vector<std::thread> openers;
  for (int i = 0; i < 10; ++i) {
    std::atomic<bool> opened{false};
    openers.emplace_back([&o, &opened, release] {
      o.driver.OPENPORT();
      opened.store(true);
      WaitForSingleObject(release, INFINITE);
      pumpMessages(300);
    });
    ASSERT_TRUE(waitUntil([&] { return opened.load(); }, 10000));
  }
  unloadDriver(o.driver);
  SetEvent(release);
  for (auto &opener : openers) opener.join();
  EXPECT_EQ(GetModuleHandleW(ZRK_DLL_NAME), nullptr);
  EXPECT_EQ(windowsOfThisProcess(), 0);
  CloseHandle(release);
}

}  // namespace
