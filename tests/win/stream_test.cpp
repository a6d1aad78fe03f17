// Samples on their way to the host: the reader's reads, the decoder's
// results as delivered, the two delivery modes and the start-up sequence.
// Under Wine and natively on Linux; what tests the default mode's window on
// the host's thread, or a host's own windows, is Windows' alone.
#include <algorithm>
#include <atomic>
#include <cstring>
#include <string>

#include "tests/win/fixture.h"

namespace {

class Stream : public DriverTest {
 protected:
  void calibrate(const char *gain, const char *offset) {
    sim().SetReply(1, "GAIN?", gain, static_cast<uint32_t>(std::strlen(gain)), 0, 1);
    sim().SetReply(1, "OFFS?", offset, static_cast<uint32_t>(std::strlen(offset)), 0, 1);
  }
  void push(const std::vector<uint8_t> &bytes) { sim().Push(1, bytes.data(), static_cast<uint32_t>(bytes.size())); }
  // Sizes asked for by reads of the reader (the only reader of >50 bytes).
  std::vector<uint64_t> readSizes() {
    std::vector<uint64_t> sizes;
    for (const SimCall &c : simCalls("FT_Read")) sizes.push_back(c.args[0]);
    return sizes;
  }
};

std::vector<uint8_t> repeat(const std::vector<uint8_t> &frame, int times) {
  std::vector<uint8_t> out;
  for (int i = 0; i < times; ++i) out.insert(out.end(), frame.begin(), frame.end());
  return out;
}

std::vector<uint8_t> fillerBytes(size_t n) {
  // Whole frames of channel 1 carrying 0.0, cut to n bytes.
  std::vector<uint8_t> out;
  while (out.size() < n) {
    auto f = frameBytes(1, 0.0f);
    out.insert(out.end(), f.begin(), f.end());
  }
  out.resize(n);
  return out;
}

TEST_F(Stream, ReadsAreWholeFramesOfWhatWaitsAndNeedMoreThan50Bytes) {
  sim().AddDevice("ZRK");
  driver().INITIALISE(nullptr);
  ASSERT_EQ(driver().OPENPORT(), 0);
  struct Case {
    size_t waiting;
    uint64_t firstRead;  // 0: no read
  } cases[] = {{50, 0}, {51, 48}, {54, 54}, {59, 54}, {100000, 65532}};
  for (const Case &c : cases) {
    // Empty the queue through a purge-like read: start from a clean log.
    driver().COMMANDMODE();
    sim().LogClear();
    push(fillerBytes(c.waiting));
    // In the default mode the queue is read on this thread, while it
    // dispatches (on Linux by the driver's thread).
    pumpMessages(60);
    const auto sizes = readSizes();
    if (c.firstRead == 0) {
      EXPECT_TRUE(sizes.empty()) << c.waiting;
    } else {
      ASSERT_FALSE(sizes.empty()) << c.waiting;
      EXPECT_EQ(sizes[0], c.firstRead) << c.waiting;
    }
  }
}

TEST_F(Stream, WorkedExamplesArriveScaled) {
  sim().AddDevice("ZRK");
  calibrate("2.0\r", "1.0\r");
  driver().INITIALISE(recordSample);
  ASSERT_EQ(driver().OPENPORT(), 0);
  std::vector<uint8_t> bytes = {0xF6, 0x79, 0x69, 0x76, 0x42, 0x00, 0x83, 0x00, 0x00,
                                0x00, 0x3F, 0x00, 0xA2, 0x00, 0x00, 0x40, 0x3F, 0x00};
  bytes = repeat(bytes, 3);
  push(bytes);
  ASSERT_TRUE(pumpUntil([] { return receivedCount() >= 9; }, 3000));
  const auto got = received();
  ASSERT_EQ(got.size(), 9u);
  EXPECT_EQ(got[0].channel, 8);
  EXPECT_EQ(floatBits(got[0].value), 0x4375E979u);
  EXPECT_EQ(got[1].channel, 1);
  EXPECT_EQ(got[1].value, -3.0f);  // -1 * 2 - 1
  EXPECT_EQ(got[2].channel, 3);
  EXPECT_EQ(got[2].value, 2.0f);  // 1.5 * 2 - 1
}

TEST_F(Stream, BrokenFramesResynchroniseAndNegativeZeroArrivesPositive) {
  ASSERT_EQ(openUnitDevice(Delivery::CallerThread), 0);
  // The tail of a frame, then a broken one: 12 bytes, so that the frames
  // after them fall on whole-frame read boundaries.
  std::vector<uint8_t> bytes = {0x00, 0x00, 0x3F, 0x00};
  const std::vector<uint8_t> broken = {0xA2, 0x00, 0x83, 0x00, 0x00, 0x00, 0x3F, 0x00};
  bytes.insert(bytes.end(), broken.begin(), broken.end());
  for (int i = 0; i < 8; ++i) {
    auto f = frameBytes(2, i == 0 ? -0.0f : static_cast<float>(i));
    f[5] = static_cast<uint8_t>(0x80 | i);  // byte 5 is never looked at
    bytes.insert(bytes.end(), f.begin(), f.end());
  }
  push(bytes);
  ASSERT_TRUE(pumpUntil([] { return receivedCount() >= 9; }, 3000));
  pumpMessages(50);
  const auto got = received();
  ASSERT_EQ(got.size(), 9u);
  EXPECT_EQ(got[0].channel, 1);
  EXPECT_EQ(got[0].value, -1.0f);
  EXPECT_EQ(floatBits(got[1].value), 0u) << "-0.0 is delivered as +0.0";
  for (int i = 1; i < 8; ++i) {
    EXPECT_EQ(got[i + 1].channel, 2);
    EXPECT_EQ(got[i + 1].value, static_cast<float>(i));
  }
}

TEST_F(Stream, NullCallbackDropsSamplesAndANewOneTakesTheNext) {
  ASSERT_EQ(openUnitDevice(Delivery::CallerThread), 0);
  driver().INITIALISE(nullptr);
  push(repeat(frameBytes(4, 1.0f), 10));
  pumpUntil([] { return sim().QueueBytes(1) == 0; }, 2000);
  pumpMessages(50);
  EXPECT_EQ(receivedCount(), 0u);
  driver().INITIALISE(recordSample);
  push(repeat(frameBytes(4, 2.0f), 10));
  ASSERT_TRUE(pumpUntil([] { return receivedCount() >= 10; }, 3000));
  EXPECT_EQ(received()[0].value, 2.0f);
}

#ifdef _WIN32
TEST_F(Stream, DefaultModeDeliversOnTheOpeningThreadOnlyWhileItDispatches) {
  ASSERT_EQ(openUnitDevice(Delivery::CallerThread), 0);
  HWND window = callerThreadWindow();
  ASSERT_NE(window, nullptr);
  DWORD process = 0;
  EXPECT_EQ(GetWindowThreadProcessId(window, &process), GetCurrentThreadId());
  EXPECT_EQ(GetWindowLongPtrW(window, GWL_EXSTYLE) & WS_EX_TOOLWINDOW, WS_EX_TOOLWINDOW);
  EXPECT_FALSE(IsWindowVisible(window));

  push(repeat(frameBytes(1, 3.0f), 10));
  Sleep(300);
  EXPECT_EQ(receivedCount(), 0u) << "no callback while the thread does not dispatch";
  ASSERT_TRUE(pumpUntil([] { return receivedCount() >= 10; }, 3000));
  for (const Received &r : received()) EXPECT_EQ(r.thread, GetCurrentThreadId());
}
#else
// Without a window to deliver through, the default mode calls back as the
// cross-thread mode does: on the driver's thread, with no loop in the host.
TEST_F(Stream, DefaultModeDeliversOnTheDriversThreadWithoutAHostLoop) {
  ASSERT_EQ(openUnitDevice(Delivery::CallerThread), 0);
  EXPECT_FALSE(callerThreadWindowExists());
  push(repeat(frameBytes(1, 3.0f), 10));
  ASSERT_TRUE(waitUntil([] { return receivedCount() >= 10; }, 3000));
  const auto got = received();
  for (const Received &r : got) {
    EXPECT_NE(r.thread, currentThread());
    EXPECT_EQ(r.thread, got[0].thread);
    EXPECT_EQ(r.value, 3.0f);
  }
}
#endif

TEST_F(Stream, CrossThreadModeDeliversWithoutAHostMessageLoop) {
  ASSERT_EQ(openUnitDevice(Delivery::CrossThread), 0);
#ifdef _WIN32
  HWND events = findOwnWindow(L"Events");
  ASSERT_NE(events, nullptr);
  RECT client{};
  GetClientRect(events, &client);
  EXPECT_EQ(client.right - client.left, 100);
  EXPECT_EQ(client.bottom - client.top, 100);
#endif
  push(repeat(frameBytes(5, 6.0f), 10));
  ASSERT_TRUE(waitUntil([] { return receivedCount() >= 10; }, 3000));
  const auto got = received();
#ifdef _WIN32
  DWORD process = 0;
  const unsigned long eventThread = GetWindowThreadProcessId(events, &process);
#else
  const unsigned long eventThread = got[0].thread;
#endif
  for (const Received &r : got) {
    EXPECT_NE(r.thread, currentThread());
    EXPECT_EQ(r.thread, eventThread);
  }
}

// --- the end of delivery ---------------------------------------------------

#ifdef _WIN32
// The default mode's reader hands each read over to the opening thread and
// waits for it; on Linux it calls back itself, and the cross-thread test
// below covers its end.
TEST_F(Stream, DefaultModeSampleSentBeforeCloseportIsNotDeliveredAfterIt) {
  ASSERT_EQ(openUnitDevice(Delivery::CallerThread), 0);
  // The reader waits in its send to this thread, which does not dispatch.
  push(repeat(frameBytes(1, 3.0f), 10));
  Sleep(200);
  driver().CLOSEPORT();
  pumpMessages(300);
  EXPECT_EQ(receivedCount(), 0u);
}
#endif

// A callback that takes a while, to be caught running when CLOSEPORT or
// INITIALISE(NULL) comes.
std::atomic<int> slowBegun{0};
std::atomic<bool> slowRunning{false};
std::atomic<bool> deliveryEnded{false};
std::atomic<int> begunAfterEnd{0};

void ZRK_CALL slowCallback(int32_t, float) {
  if (deliveryEnded.load()) begunAfterEnd.fetch_add(1);
  slowRunning.store(true);
  slowBegun.fetch_add(1);
  pauseMs(150);
  slowRunning.store(false);
}

TEST_F(Stream, CrossThreadModeEndsDeliveryOnceTheRunningCallbackReturned) {
  sim().AddDevice("ZRK");
  calibrateUnit();
  driver().SETCROSSTHREADCALLBACK();
  // Each way of ending delivery, from this thread while a callback runs on
  // the driver's thread with more samples waiting behind it.
  struct Ender {
    const char *name;
    void (*end)();
  } enders[] = {{"CLOSEPORT", [] { driver().CLOSEPORT(); }},
                {"INITIALISE(NULL)", [] { driver().INITIALISE(nullptr); }}};
  for (const Ender &ender : enders) {
    driver().INITIALISE(slowCallback);
    ASSERT_EQ(driver().OPENPORT(), 0);
    slowBegun.store(0);
    deliveryEnded.store(false);
    begunAfterEnd.store(0);
    push(repeat(frameBytes(2, 1.0f), 20));
    ASSERT_TRUE(waitUntil([] { return slowRunning.load(); }, 3000)) << ender.name;
    ender.end();
    deliveryEnded.store(true);
    EXPECT_FALSE(slowRunning.load()) << ender.name << " returned while the callback ran";
    pauseMs(500);
    EXPECT_EQ(begunAfterEnd.load(), 0) << ender.name;
    EXPECT_LT(slowBegun.load(), 20) << ender.name;
    driver().CLOSEPORT();
  }
}

#ifdef _WIN32
// A host that runs every callback on its own thread, as the FFI libraries
// of scripting languages do: the driver's thread hands the call over and
// waits until this thread has run it.
HWND marshalWindow = nullptr;
std::atomic<int> marshalled{0};

LRESULT CALLBACK marshalProc(HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_APP) {
    marshalled.fetch_add(1);
    return 0;
  }
  return DefWindowProcW(window, message, wParam, lParam);
}

void ZRK_CALL marshallingCallback(int32_t, float) { SendMessageW(marshalWindow, WM_APP, 0, 0); }

std::atomic<ULONGLONG> closeInsideTook{0};

void ZRK_CALL closingCallback(int32_t, float) {
  const ULONGLONG start = GetTickCount64();
  driver().CLOSEPORT();
  closeInsideTook.store(GetTickCount64() - start + 1);
}

TEST_F(Stream, CrossThreadCloseportNeitherHangsAMarshallingHostNorWaitsForItself) {
  sim().AddDevice("ZRK");
  calibrateUnit();
  driver().SETCROSSTHREADCALLBACK();
  WNDCLASSW windowClass{};
  windowClass.lpfnWndProc = marshalProc;
  windowClass.lpszClassName = L"marshal";
  RegisterClassW(&windowClass);
  marshalWindow = CreateWindowExW(0, L"marshal", L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, nullptr, nullptr);
  ASSERT_NE(marshalWindow, nullptr);
  driver().INITIALISE(marshallingCallback);
  ASSERT_EQ(driver().OPENPORT(), 0);
  push(repeat(frameBytes(3, 1.0f), 20));
  // The driver's thread is now parked in a callback that needs this thread.
  Sleep(200);
  const ULONGLONG start = GetTickCount64();
  driver().CLOSEPORT();
  EXPECT_LT(GetTickCount64() - start, 5000u) << "CLOSEPORT waited for a callback that needs its own thread";
  pumpMessages(300);
  EXPECT_EQ(marshalled.load(), 1) << "the parked callback ran once this thread was free, and no other began";
  DestroyWindow(marshalWindow);

  driver().INITIALISE(closingCallback);
  ASSERT_EQ(driver().OPENPORT(), 0);
  push(repeat(frameBytes(3, 1.0f), 20));
  ASSERT_TRUE(waitUntil([] { return closeInsideTook.load() != 0; }, 3000));
  EXPECT_LT(closeInsideTook.load(), 900u) << "CLOSEPORT inside the callback waited for that callback";
}
#endif

TEST_F(Stream, ACarriedFrameStartDoesNotOutliveAPurgeOrAReopen) {
  struct Case {
    const char *name;
    bool reopen;
    bool sameHandle;  // D2XX hands back the closed handle's value
  } cases[] = {{"COMMANDMODE, RST", false, false},
               {"CLOSEPORT, OPENPORT", true, false},
               {"CLOSEPORT, OPENPORT, same handle value", true, true}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    driver().CLOSEPORT();
    sim().Reset();
    clearReceived();
    ASSERT_EQ(openUnitDevice(Delivery::CallerThread), 0);
    sim().ReuseHandles(c.sameHandle);
    // A read one byte short of ten frames: the reader keeps the start of
    // the tenth for the next read.
    sim().ShortRead(1, 1, 59);
    push(repeat(frameBytes(1, 1.0f), 10));
    ASSERT_TRUE(pumpUntil([] { return receivedCount() >= 9; }, 3000));
    if (c.reopen) {
      driver().CLOSEPORT();
      ASSERT_EQ(driver().OPENPORT(), 0);
    } else {
      driver().COMMANDMODE();
      driver().EXECUTECOMMAND(u"RST");
    }
    clearReceived();
    push(repeat(frameBytes(2, 2.0f), 10));
    pumpUntil([] { return receivedCount() >= 10; }, 1000);
    pumpMessages(50);
    const auto got = received();
    EXPECT_EQ(got.size(), 10u);
    for (const Received &r : got) {
      EXPECT_EQ(r.channel, 2) << "a sample from before";
      EXPECT_EQ(r.value, 2.0f);
    }
    if (c.sameHandle) {
      const auto opens = simCalls("FT_Open");
      ASSERT_EQ(opens.size(), 2u);
      EXPECT_EQ(opens[0].args[1], opens[1].args[1]);
    }
  }
}

#ifdef _WIN32
// Frames a command took from the queue while the reader was held up belong
// to that run of the queue: after a reopen they are not delivered. (The
// reader is held up by this thread not dispatching; on Linux nothing holds
// it, and it reads the frames before the command can.)
TEST_F(Stream, FramesACommandTookDoNotOutliveAReopen) {
  ASSERT_EQ(openUnitDevice(Delivery::CallerThread), 0);
  // This thread does not dispatch messages, so in the default mode nothing
  // reads these; the command's exchange takes them along with its reply.
  push(repeat(frameBytes(3, 3.0f), 9));
  push(repeat(frameBytes(1, 1.0f), 8));
  float gain = 0;
  ASSERT_EQ(driver().READCOMMAND(u"GAIN", &gain), 0);
  EXPECT_EQ(sim().QueueBytes(1), 0u);
  driver().CLOSEPORT();
  ASSERT_EQ(driver().OPENPORT(), 0);
  push(repeat(frameBytes(2, 2.0f), 10));
  pumpUntil([] { return receivedCount() >= 19; }, 2000);
  pumpMessages(50);
  size_t fresh = 0;
  for (const Received &r : received()) {
    EXPECT_NE(r.channel, 1) << "a frame from before the reopen";
    EXPECT_NE(r.channel, 3) << "a frame from before the reopen";
    if (r.channel == 2) ++fresh;
  }
  EXPECT_EQ(fresh, 10u);
}
#endif

TEST_F(Stream, PromptStartUpTrafficInOrder) {
  sim().AddDevice("ZRK");
  sim().LogIdlePolls(0);
  ASSERT_EQ(driver().OPENPORT(), 0);
  std::vector<std::string> traffic;
  for (const SimCall &c : simLog()) {
    if (!std::strcmp(c.fn, "FT_Purge")) traffic.push_back("purge");
    if (!std::strcmp(c.fn, "FT_Write")) traffic.push_back(writtenHex(c));
  }
  const std::vector<std::string> expected = {"purge",
                                             "21 30 30 31 3A 0D 00",
                                             "purge",
                                             "21 30 30 31 3A 47 41 49 4E 3F 0D 00",
                                             "21 30 30 31 3A 4F 46 46 53 3F 0D 00",
                                             "21 30 30 31 3A 52 53 54 0D 00"};
  EXPECT_EQ(traffic, expected);
}

TEST_F(Stream, RefusedGainFailsTheStartUpAndStartsNothing) {
  sim().AddDevice("ZRK");
  sim().SetReply(1, "GAIN?", "?\r", 2, 0, 1);
  driver().INITIALISE(recordSample);
  EXPECT_EQ(driver().OPENPORT(), -600);
  const auto writes = simCalls("FT_Write");
  ASSERT_EQ(writes.size(), 2u) << "the empty command and GAIN? only";
  EXPECT_FALSE(callerThreadWindowExists());
  sim().LogClear();
  pauseMs(50);
  EXPECT_EQ(simCalls("FT_GetQueueStatus").size(), 0u) << "no reader polls";
}

TEST_F(Stream, SilentResetStillStartsDelivery) {
  sim().AddDevice("ZRK");
  calibrateUnit();
  sim().SetReply(1, "RST", nullptr, 0, SIM_SILENT, 0);
  driver().INITIALISE(recordSample);
  const std::uint64_t start = tickMs();
  EXPECT_EQ(driver().OPENPORT(), 0);
  EXPECT_GE(tickMs() - start, 800u);
  push(repeat(frameBytes(7, 1.0f), 10));
  EXPECT_TRUE(pumpUntil([] { return receivedCount() >= 10; }, 3000));
}

// A tail of 50 bytes (8 frames) or fewer waits in the queue until more
// arrives. Once all but such a tail has arrived and the bridge has handed
// over the last frames, push nine more, whole, so that it is read.
void flushTail(uint64_t frames, bool pump) {
  auto allButTail = [&] { return sim().StreamSent(1) >= frames && receivedCount() + 8 >= frames; };
  if (pump) {
    pumpUntil(allButTail, 30000);
    pumpMessages(50);
  } else {
    waitUntil(allButTail, 30000);
    pauseMs(50);
  }
  auto filler = frameBytes(8, -1.0f);
  for (int i = 0; i < 9; ++i) sim().Push(1, filler.data(), 6);
}

// Every frame of a paced sequence arrives, in order, with its value.
void expectWholeSequence(std::vector<Received> got, uint64_t frames) {
  ASSERT_GE(got.size(), frames);
  got.resize(frames);
  uint32_t next[9] = {};
  size_t wrong = 0;
  for (size_t i = 0; i < got.size(); ++i) {
    const int channel = static_cast<int>(i % 8) + 1;
    if (got[i].channel != channel || got[i].value != static_cast<float>(next[channel])) ++wrong;
    ++next[channel];
  }
  EXPECT_EQ(wrong, 0u);
}

TEST_F(Stream, PacedRunDeliversEverySampleInDefaultMode) {
  ASSERT_EQ(openUnitDevice(Delivery::CallerThread), 0);
  const uint64_t frames = 6000;
  sim().StreamStart(1, 2000.0, 0xFF, SIM_WAVE_SEQUENCE, frames);
  flushTail(frames, true);
  ASSERT_TRUE(pumpUntil([&] { return receivedCount() >= frames; }, 15000)) << receivedCount();
  pumpMessages(100);
  expectWholeSequence(received(), frames);
  EXPECT_EQ(sim().Dropped(1), 0u);
}

TEST_F(Stream, PacedRunDeliversEverySampleInCrossThreadMode) {
  ASSERT_EQ(openUnitDevice(Delivery::CrossThread), 0);
  const uint64_t frames = 6000;
  sim().StreamStart(1, 2000.0, 0xFF, SIM_WAVE_SEQUENCE, frames);
  flushTail(frames, false);
  ASSERT_TRUE(waitUntil([&] { return receivedCount() >= frames; }, 15000)) << receivedCount();
  pauseMs(100);
  expectWholeSequence(received(), frames);
}

// Commands sent into a stream at the full line rate, without COMMANDMODE:
// the replies share the queue (and USB packets) with the frames, each
// command is answered, and the stream loses no sample.
void commandsIntoALineRateStream(bool cross) {
  sim().AddDevice("ZRK");
  calibrateUnit();
  sim().SetReply(1, "TEMP?", "21.5\r", 5, 0, 1);
  driver().INITIALISE(recordSample);
  if (cross) driver().SETCROSSTHREADCALLBACK();
  ASSERT_EQ(driver().OPENPORT(), 0);
  const uint64_t frames = 15360;  // one second of the line at 921600 baud
  sim().StreamStart(1, 15360.0, 0xFF, SIM_WAVE_SEQUENCE, frames);
  int commands = 0, answered = 0;
  while (sim().StreamSent(1) < frames) {
    float value = 0;
    ++commands;
    if (driver().READCOMMAND(u"TEMP", &value) == 0 && value == 21.5f) ++answered;
    if (cross)
      pauseMs(5);
    else
      pumpMessages(5);
  }
  EXPECT_GE(commands, 20);
  EXPECT_EQ(answered, commands);
  flushTail(frames, !cross);
  auto all = [&] { return receivedCount() >= frames; };
  ASSERT_TRUE(cross ? waitUntil(all, 60000) : pumpUntil(all, 60000)) << receivedCount();
  expectWholeSequence(received(), frames);
  EXPECT_EQ(sim().Dropped(1), 0u);
}

TEST_F(Stream, CommandsIntoALineRateStreamAreAnsweredAndLoseNoSampleInDefaultMode) {
  commandsIntoALineRateStream(false);
}

TEST_F(Stream, CommandsIntoALineRateStreamAreAnsweredAndLoseNoSampleInCrossThreadMode) {
  commandsIntoALineRateStream(true);
}

TEST_F(Stream, BurstAtLineRateArrivesWholeOnceTheBacklogDrains) {
  ASSERT_EQ(openUnitDevice(Delivery::CrossThread), 0);
  const uint64_t frames = 15360;  // one second of the line at 921600 baud
  // A rate so low that only the burst counts.
  sim().StreamStart(1, 0.001, 0xFF, SIM_WAVE_SEQUENCE, 0);
  sim().StreamBurst(1, frames);
  flushTail(frames, false);
  ASSERT_TRUE(waitUntil([&] { return receivedCount() >= frames; }, 30000)) << receivedCount();
  expectWholeSequence(received(), frames);
}

#ifdef _WIN32
// A host with the host guide's loop (dispatch what is there, then its own
// work, then wait up to 50 ms), whose callback is slower than the line
// (a few samples' time each), or whose D2XX reads take 30 ms: its own
// work still runs every few tens of milliseconds, and the stream arrives
// whole and in order, the samples the host was not ready for waiting in
// D2XX's queue.
std::atomic<unsigned> slowCallbackMicros{0};

void ZRK_CALL slowRecordingCallback(int32_t channel, float value) {
  recordSample(channel, value);
  LARGE_INTEGER frequency, now;
  QueryPerformanceFrequency(&frequency);
  QueryPerformanceCounter(&now);
  const LONGLONG end = now.QuadPart + frequency.QuadPart * slowCallbackMicros.load() / 1000000;
  while (QueryPerformanceCounter(&now), now.QuadPart < end) {
  }
}

TEST_F(Stream, DefaultModeLeavesTheHostsOwnLoopItsTurn) {
  struct Case {
    const char *name;
    unsigned callbackMicros;
    uint32_t readMicros;
  } cases[] = {{"a callback of 100 us a sample at the line rate", 100, 0},
               {"D2XX reads of 30 ms", 0, 30000}};
  for (const Case &c : cases) {
    SCOPED_TRACE(c.name);
    driver().CLOSEPORT();
    sim().Reset();
    clearReceived();
    slowCallbackMicros.store(c.callbackMicros);
    ASSERT_EQ(openUnitDevice(Delivery::CallerThread, slowRecordingCallback), 0);
    if (c.readMicros) sim().SetCallDelay("FT_Read", c.readMicros);
    const uint64_t frames = 15360;  // one second of the line
    sim().StreamStart(1, 15360.0, 0xFF, SIM_WAVE_SEQUENCE, frames);
    ULONGLONG lastWork = GetTickCount64(), longestGap = 0;
    unsigned works = 0;
    bool flushed = false;
    const ULONGLONG end = lastWork + 30000;
    while (receivedCount() < frames && GetTickCount64() < end) {
      MSG msg;
      while (PeekMessageW(&msg, nullptr, 0, 0, PM_REMOVE)) {
        TranslateMessage(&msg);
        DispatchMessageW(&msg);
      }
      // The host's own work.
      const ULONGLONG now = GetTickCount64();
      longestGap = std::max(longestGap, now - lastWork);
      lastWork = now;
      ++works;
      // The last frames are read once more than 50 bytes wait (see
      // flushTail).
      if (!flushed && sim().StreamSent(1) >= frames && receivedCount() + 8 >= frames) {
        flushed = true;
        const auto filler = frameBytes(8, -1.0f);
        for (int i = 0; i < 9; ++i) sim().Push(1, filler.data(), 6);
      }
      MsgWaitForMultipleObjects(0, nullptr, FALSE, 50, QS_ALLINPUT);
    }
    expectWholeSequence(received(), frames);
    EXPECT_EQ(sim().Dropped(1), 0u);
    EXPECT_LT(longestGap, 300u) << "the host's own work waited that long (ms), " << works << " turns in all";
    sim().ClearFaults();
  }
}
#endif

// A callback that runs a message loop of its own (a host showing a dialog,
// a GUI toolkit's modal loop) lets the window procedure be entered again
// while a read's samples are being delivered: the nested entry must not
// read once more, or its samples would overtake those still to come.
std::atomic<int> callbackDepth{0};
std::atomic<int> deepestCallback{0};
std::atomic<unsigned> callbacksSeen{0};

void ZRK_CALL pumpingCallback(int32_t channel, float value) {
  const int depth = callbackDepth.fetch_add(1) + 1;
  if (depth > deepestCallback.load()) deepestCallback.store(depth);
  recordSample(channel, value);
  if (callbacksSeen.fetch_add(1) % 200 == 0) pumpMessages(10);
  callbackDepth.fetch_sub(1);
}

TEST_F(Stream, ACallbackThatDispatchesMessagesNeitherNestsAReadNorReordersSamples) {
  for (const Delivery mode : {Delivery::CallerThread, Delivery::CrossThread}) {
    SCOPED_TRACE(mode == Delivery::CallerThread ? "default mode" : "cross-thread mode");
    callbackDepth.store(0);
    deepestCallback.store(0);
    callbacksSeen.store(0);
    clearReceived();
    ASSERT_EQ(openUnitDevice(mode, pumpingCallback), 0);
    const uint64_t frames = 4000;
    sim().StreamStart(1, 4000.0, 0xFF, SIM_WAVE_SEQUENCE, frames);
    const bool pump = mode == Delivery::CallerThread;
    flushTail(frames, pump);
    auto all = [&] { return receivedCount() >= frames; };
    ASSERT_TRUE(pump ? pumpUntil(all, 20000) : waitUntil(all, 20000)) << receivedCount();
    expectWholeSequence(received(), frames);
    EXPECT_EQ(deepestCallback.load(), 1) << "a callback began inside another";
    EXPECT_EQ(sim().Dropped(1), 0u);
    driver().CLOSEPORT();
    sim().Reset();
  }
}

}  // namespace
