// Where no window can be made (a session without a window station: a
// service, or Wine on its X11 driver with no display), the callback modes
// cannot deliver and say so; the queue needs no window and streams.
//
// Run by without_display.sh in such a session; elsewhere it is skipped.
#include <cstdlib>
#include <string>

#include "tests/win/fixture.h"

namespace {

bool windowsCanBeMade() {
  HWND window = CreateWindowExW(0, L"STATIC", L"probe", 0, 0, 0, 1, 1, nullptr, nullptr, nullptr, nullptr);
  if (window) DestroyWindow(window);
  return window != nullptr;
}

// The modes in the order one process can take them: neither the
// cross-thread mode nor the queue mode can be left again.
TEST(NoWindow, CallbackModesFailTheOpenAndTheQueueStreams) {
  if (windowsCanBeMade()) {
    if (std::getenv("ZRK_EXPECT_NO_WINDOW")) FAIL() << "a window was made in a session meant to have none";
    GTEST_SKIP() << "windows can be made here";
  }
  const std::wstring tracePath = loadDriverWithTrace();
  ASSERT_FALSE(tracePath.empty());
  sim().Reset();

  EXPECT_EQ(openUnitDevice(Delivery::CallerThread), -600) << "default mode";
  EXPECT_EQ(driver().DEVICECOUNT(), 1) << "the devices stay open after -600";
  driver().SETCROSSTHREADCALLBACK();
  EXPECT_EQ(driver().OPENPORT(), -600) << "cross-thread mode";

  ASSERT_EQ(driver().SETQUEUEMODE(0), 0);
  ASSERT_EQ(driver().OPENPORT(), 0) << "queue mode";
  ASSERT_EQ(sim().StreamStart(1, 1000, 0x01, SIM_WAVE_SEQUENCE, 0), 0);
  int32_t channels[100];
  float values[100];
  int got = 0;
  for (int i = 0; i < 50 && got < 100; ++i)
    got += static_cast<int>(driver().READSAMPLES(channels + got, values + got, 100 - got, 100));
  ASSERT_EQ(got, 100) << "samples flow in the queue mode";
  for (int k = 0; k < got; ++k) EXPECT_EQ(values[k], static_cast<float>(k));
  sim().StreamStop(1);
  driver().CLOSEPORT();

  const std::string trace = readFileText(tracePath);
  DeleteFileW(tracePath.c_str());
  EXPECT_NE(trace.find("CreateWindowExW of the \"ZRK\" window failed: error "), std::string::npos) << trace;
  EXPECT_NE(trace.find("CreateWindowExW of the \"Events\" window failed: error "), std::string::npos) << trace;
  EXPECT_NE(trace.find("no event window: device changes are not followed"), std::string::npos) << trace;
}

}  // namespace
