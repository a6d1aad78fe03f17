// The wait on a word of memory, in both of its forms: the system's
// WaitOnAddress (Windows 8 and later, Wine) and the condition variable that
// stands in for it on Windows 7. The sample hand-over and the sample
// queue's wait sleep on it; a lost wake-up would stall them until their
// time slice or timeout ran out. The API lock's waiters sleep on it too.
// Each case runs in a process of its own
// (the form is chosen once per process). Built for Windows (under Wine)
// and natively for Linux, where the system's form is a futex.
#if defined(_WIN32)
#include <windows.h>
#endif

#include <gtest/gtest.h>

#include <cstdlib>

#include <atomic>
#include <cstdint>
#include <thread>
#include <tuple>
#include <vector>

#include "core/api_lock.h"
#include "platform/address_wait.h"
#include "platform/platform.h"

namespace {

// Asked: the Windows 7 form through ZRK_ADDRESS_WAIT=fallback, as the
// driver's tests in the Windows 7 prefix ask for it.
enum class Form { System, Windows7, Asked };
enum class Wake { All, One };

// Long enough that only a lost wake-up reaches it.
constexpr std::uint32_t DUE_MS = 5000;

#if defined(_WIN32)
void askForFallback() { SetEnvironmentVariableW(L"ZRK_ADDRESS_WAIT", L"FallBack"); }
#else
void askForFallback() { setenv("ZRK_ADDRESS_WAIT", "FallBack", 1); }
#endif

// Chooses the form for this process; false when an earlier case of the
// same process chose the other one (the case is then skipped).
bool choose(Form form) {
  if (form == Form::Asked) {
    askForFallback();
    return !addressWaitIsNative();
  }
  if (form == Form::Windows7) {
    useAddressWaitFallback();
    return !addressWaitIsNative();
  }
  return addressWaitIsNative();
}

const char *formName(Form form) {
  return form == Form::System ? "System" : form == Form::Windows7 ? "Windows7" : "AskedByTheEnvironment";
}

class AddressWait : public ::testing::TestWithParam<std::tuple<Form, Wake, int>> {
 protected:
  void SetUp() override {
    if (!choose(std::get<0>(GetParam()))) GTEST_SKIP() << "this process already uses the other form";
  }
  void wake(void *word) {
    if (std::get<1>(GetParam()) == Wake::All) {
      wakeAddressAll(word);
    } else {
      wakeAddressOne(word);
    }
  }
};

// Threads in pairs hand a turn back and forth through one word per pair,
// every pair at once: each hand-over is a change, a wake and a sleeper that
// must see it. A sleep that times out is a wake-up lost (or given to the
// sleeper of another word and not made good).
TEST_P(AddressWait, HandsTurnsBackAndForthWithoutLosingAWake) {
  const int pairs = std::get<2>(GetParam());
  constexpr std::uint32_t TURNS = 4000;
  std::vector<std::atomic<std::uint32_t>> words(pairs);
  std::atomic<int> timeouts{0};
  auto player = [&](int pair, std::uint32_t parity) {
    std::atomic<std::uint32_t> &word = words[pair];
    for (;;) {
      std::uint32_t seen = word.load();
      if (seen >= TURNS) return;
      if (seen % 2 == parity) {
        word.store(seen + 1);
        wake(&word);
        continue;
      }
      if (!waitOnAddress(&word, &seen, sizeof seen, DUE_MS) && word.load() == seen) timeouts.fetch_add(1);
    }
  };
  std::vector<std::thread> threads;
  for (int p = 0; p < pairs; ++p) {
    words[p].store(0);
    threads.emplace_back(player, p, 0u);
    threads.emplace_back(player, p, 1u);
  }
  for (auto &t : threads) t.join();
  EXPECT_EQ(timeouts.load(), 0);
  for (int p = 0; p < pairs; ++p) EXPECT_EQ(words[p].load(), TURNS);
}

INSTANTIATE_TEST_SUITE_P(Forms, AddressWait,
                         ::testing::Combine(::testing::Values(Form::System, Form::Windows7),
                                            ::testing::Values(Wake::All, Wake::One), ::testing::Values(1, 3)),
                         [](const auto &info) {
                           return std::string(formName(std::get<0>(info.param))) +
                                  (std::get<1>(info.param) == Wake::All ? "_WakeAll_" : "_WakeOne_") +
                                  std::to_string(std::get<2>(info.param)) + "pairs";
                         });

class AddressWaitForm : public ::testing::TestWithParam<Form> {
 protected:
  void SetUp() override {
    if (!choose(GetParam())) GTEST_SKIP() << "this process already uses the other form";
  }
};

// A word that already differs from the expected value is not slept on, and
// one that stays the same is slept on until the time runs out.
TEST_P(AddressWaitForm, SleepsOnlyWhileTheWordHoldsTheExpectedValue) {
  std::atomic<std::uint32_t> word{7};
  std::uint32_t other = 8;
  EXPECT_TRUE(waitOnAddress(&word, &other, sizeof other, DUE_MS));
  std::uint32_t same = 7;
  EXPECT_FALSE(waitOnAddress(&word, &same, sizeof same, 20));
  std::atomic<std::uint64_t> wide{0x100000000ull};
  std::uint64_t low = 0;  // the same low half: all eight bytes count
  EXPECT_TRUE(waitOnAddress(&wide, &low, sizeof low, DUE_MS));
}

// A thread queued for the API lock: `queued` is set once it waits in line
// (its first look at whether to go on comes after it took its place).
struct LockWaiter {
  std::atomic<bool> queued{false};
  std::atomic<bool> giveUp{false};
  static bool keepWaiting(const void *context) {
    auto &self = *static_cast<LockWaiter *>(const_cast<void *>(context));
    self.queued.store(true);
    return !self.giveUp.load();
  }
};

bool waitFor(const std::atomic<bool> &flag) {
  for (int i = 0; i < 5000 && !flag.load(); ++i) sleepMs(1);
  return flag.load();
}

// The API lock goes to its waiters in the order they came, each handed it
// by the one before; a waiter that gives up (its deadline passed, or its
// reason to wait ended) leaves the line without holding up those behind.
TEST_P(AddressWaitForm, TheApiLockGoesToItsWaitersInTurnAndPastThoseThatGaveUp) {
  initApiLock();
  lockApi();
  EXPECT_TRUE(apiLockedByThisThread());
  constexpr int WAITERS = 4;
  LockWaiter waiters[WAITERS];
  std::vector<int> order;
  std::vector<std::thread> threads;
  std::atomic<bool> timedOut{false}, deadlineDone{false};
  std::thread withDeadline;
  for (int i = 0; i < WAITERS; ++i) {
    if (i == 2) {
      // Between 1 and 2, with a deadline that passes while the lock is held.
      withDeadline = std::thread([&] {
        timedOut.store(!lockApiBefore(monotonicMs() + 100));
        deadlineDone.store(true);
      });
      sleepMs(30);
    }
    threads.emplace_back([&, i] {
      if (!lockApiWhile(LockWaiter::keepWaiting, &waiters[i])) return;
      EXPECT_TRUE(apiLockedByThisThread());
      order.push_back(i);
      unlockApi();
    });
    ASSERT_TRUE(waitFor(waiters[i].queued));
  }
  ASSERT_TRUE(waitFor(deadlineDone));
  EXPECT_TRUE(timedOut.load());
  withDeadline.join();
  waiters[1].giveUp.store(true);
  threads[1].join();
  unlockApi();
  EXPECT_FALSE(apiLockedByThisThread());
  for (auto &t : threads)
    if (t.joinable()) t.join();
  EXPECT_EQ(order, (std::vector<int>{0, 2, 3}));
  EXPECT_TRUE(lockApiBefore(monotonicMs())) << "the lock was left taken";
  unlockApi();
}

INSTANTIATE_TEST_SUITE_P(Forms, AddressWaitForm, ::testing::Values(Form::System, Form::Windows7, Form::Asked),
                         [](const auto &info) { return std::string(formName(info.param)); });

}  // namespace
