// The wake signal: every Wake lets exactly one Wait through, whether it
// comes before the wait or during it, and nothing else does.

#include "platform/wake_signal.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "platform_test_util.h"
#include "support/waits.h"

#ifndef _WIN32
#include <fcntl.h>
#include <unistd.h>
#endif

namespace {

using support::kPatience;

// Whether `count` reaches `want` at once, and whether it stays at `want`.
bool Reaches(const std::atomic<int>& count, int want) {
  return support::Eventually([&] { return count.load() >= want; });
}
bool StaysAt(const std::atomic<int>& count, int want) {
  return support::StaysFor([&] { return count.load() == want; });
}

TEST(WakeSignal, WakesGivenBeforehandAreEachTakenByOneWait) {
  platform::WakeSignal signal;
  signal.Wake();
  signal.Wake();
  std::atomic<int> passed{0};
  std::thread waiter([&] {
    for (int i = 0; i < 3; ++i) {
      signal.Wait();
      ++passed;
    }
  });
  EXPECT_TRUE(Reaches(passed, 2)) << "a Wake given beforehand was lost";
  EXPECT_TRUE(StaysAt(passed, 2)) << "a Wait went through with no Wake left";
  signal.Wake();
  EXPECT_TRUE(Reaches(passed, 3));
  // Frees the waiter whatever went wrong above, so that the test ends.
  for (int i = 0; i < 3; ++i) signal.Wake();
  waiter.join();
}

// Several threads wait at once: each Wake frees exactly one of them.
TEST(WakeSignal, EachWakeFreesOneOfSeveralWaiters) {
  platform::WakeSignal signal;
  constexpr int kWaiters = 4;
  std::atomic<int> passed{0};
  std::vector<std::thread> waiters;
  for (int i = 0; i < kWaiters; ++i) {
    waiters.emplace_back([&] {
      signal.Wait();
      ++passed;
    });
  }
  for (int woken = 1; woken <= kWaiters; ++woken) {
    signal.Wake();
    EXPECT_TRUE(Reaches(passed, woken)) << "wake " << woken << " freed nobody";
    if (woken < kWaiters) {
      EXPECT_TRUE(StaysAt(passed, woken)) << "wake " << woken << " freed more than one";
    }
  }
  // Frees every waiter whatever went wrong above, so that the test ends.
  for (int i = 0; i < kWaiters; ++i) signal.Wake();
  for (auto& t : waiters) t.join();
}

// Two threads hand a turn back and forth many times: a lost wake stalls
// them, a doubled one lets a side run ahead of its turn.
TEST(WakeSignal, TwoThreadsTakeTurnsWithoutLosingOrDoublingAWake) {
  platform::WakeSignal toOther, toMain;
  constexpr int kTurns = 20000;
  std::atomic<int> turn{0};
  std::atomic<bool> outOfTurn{false};
  auto other = std::async(std::launch::async, [&] {
    for (int i = 0; i < kTurns; ++i) {
      toOther.Wait();
      if (turn.load() != 2 * i + 1) outOfTurn = true;
      ++turn;
      toMain.Wake();
    }
  });
  auto main = std::async(std::launch::async, [&] {
    for (int i = 0; i < kTurns; ++i) {
      if (turn.load() != 2 * i) outOfTurn = true;
      ++turn;
      toOther.Wake();
      toMain.Wait();
    }
  });
  const bool done = main.wait_for(kPatience) == std::future_status::ready &&
                    other.wait_for(kPatience) == std::future_status::ready;
  if (!done) {
    // Let both sides run out, so that the test ends and reports.
    for (int i = 0; i < kTurns; ++i) {
      toOther.Wake();
      toMain.Wake();
    }
  }
  ASSERT_TRUE(done) << "the turns stalled at " << turn.load();
  EXPECT_FALSE(outOfTurn.load());
  EXPECT_EQ(turn.load(), 2 * kTurns);
}

#ifndef _WIN32
// A program started with its standard input or output closed: the signal's
// pipe must not take their place, or the console's lines would go into it.
TEST(WakeSignal, KeepsClearOfTheStandardDescriptors) {
  const int savedIn = ::fcntl(STDIN_FILENO, F_DUPFD_CLOEXEC, 3);
  const int savedOut = ::fcntl(STDOUT_FILENO, F_DUPFD_CLOEXEC, 3);
  ASSERT_GE(savedIn, 0);
  ASSERT_GE(savedOut, 0);
  ::close(STDIN_FILENO);
  ::close(STDOUT_FILENO);
  bool inTaken = false, outTaken = false;
  {
    platform::WakeSignal signal;
    inTaken = ::fcntl(STDIN_FILENO, F_GETFD) != -1;
    outTaken = ::fcntl(STDOUT_FILENO, F_GETFD) != -1;
    signal.Wake();
    signal.Wait();
  }
  ::dup2(savedIn, STDIN_FILENO);
  ::dup2(savedOut, STDOUT_FILENO);
  ::close(savedIn);
  ::close(savedOut);
  EXPECT_FALSE(inTaken) << "the signal's pipe took descriptor 0";
  EXPECT_FALSE(outTaken) << "the signal's pipe took descriptor 1";
}
#endif

}  // namespace
