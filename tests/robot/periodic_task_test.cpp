#include "robot/periodic_task.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "support/thread_starts.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

struct Calls {
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<Clock::time_point> starts, ends;

  bool waitFor(std::size_t n) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, 20s, [&] { return ends.size() >= n; });
  }
  // A call that does nothing but be seen.
  void instant() {
    std::lock_guard lock(mutex);
    starts.push_back(Clock::now());
    ends.push_back(Clock::now());
    cv.notify_all();
  }
};

TEST(PeriodicTask, FirstCallComesOnePeriodAfterTheStart) {
  Calls& calls = *new Calls;  // never freed: a call may be under way at Stop
  auto start = Clock::now();
  auto task = robot::PeriodicTask::Every(100ms, [&] { calls.instant(); }).value;
  ASSERT_TRUE(calls.waitFor(3));
  task->Stop();
  std::lock_guard lock(calls.mutex);
  EXPECT_GE(calls.starts[0] - start, 100ms);
  // Ticks keep the phase of the start: the third call is not before 300 ms.
  EXPECT_GE(calls.starts[2] - start, 300ms);
}

TEST(PeriodicTask, LongCallLeavesOneTickWaitingAndDropsTheRest) {
  Calls& calls = *new Calls;  // never freed: a call may be under way at Stop
  auto task = robot::PeriodicTask::Every(50ms, [&] {
    auto begin = Clock::now();
    bool first;
    {
      std::lock_guard lock(calls.mutex);
      first = calls.starts.empty();
      calls.starts.push_back(begin);
    }
    if (first) std::this_thread::sleep_for(300ms);  // outlasts six periods
    std::lock_guard lock(calls.mutex);
    calls.ends.push_back(Clock::now());
    calls.cv.notify_all();
  }).value;
  ASSERT_TRUE(calls.waitFor(4));
  task->Stop();
  std::lock_guard lock(calls.mutex);
  auto firstEnd = calls.ends[0];
  // The tick that waited runs at once...
  EXPECT_LT(calls.starts[1] - firstEnd, 45ms);
  // ...and the ones beyond it were dropped, not run in a burst.
  EXPECT_GE(calls.starts[3] - firstEnd, 50ms);
}

TEST(PeriodicTask, StopEndsTheTask) {
  Calls& calls = *new Calls;  // never freed: a call may be under way at Stop
  auto task = robot::PeriodicTask::Every(10ms, [&] {
    std::lock_guard lock(calls.mutex);
    calls.ends.push_back(Clock::now());
    calls.cv.notify_all();
  }).value;
  ASSERT_TRUE(calls.waitFor(2));
  task->Stop();
  std::size_t after;
  {
    std::lock_guard lock(calls.mutex);
    after = calls.ends.size();
  }
  std::this_thread::sleep_for(100ms);  // a negative: room for stray calls
  std::lock_guard lock(calls.mutex);
  EXPECT_LE(calls.ends.size(), after + 1);  // at most one already under way
}

TEST(PeriodicTask, TheFirstCallComesWithinAGenerousBoundOfOnePeriod) {
  // A thread start that takes as long as some systems take (tens of
  // milliseconds): the period still runs from the call that starts the task.
  support::SlowThreadStarts slow(400ms);
  Calls& calls = *new Calls;  // never freed: a call may be under way at Stop
  auto start = Clock::now();
  auto task = robot::PeriodicTask::Every(300ms, [&] { calls.instant(); });
  ASSERT_FALSE(task.err) << task.err.text();
  ASSERT_TRUE(calls.waitFor(1));
  task.value->Stop();
  std::lock_guard lock(calls.mutex);
  EXPECT_GE(calls.starts[0] - start, 300ms);
  // Not the start of the thread plus a period (700 ms and more), nor two
  // periods.
  EXPECT_LT(calls.starts[0] - start, 650ms);
}

TEST(PeriodicTask, ATaskWhoseThreadCannotStartIsAnErrorAndNeverCalls) {
  support::RefusedThreadStarts refused({"video start"});
  auto task = robot::PeriodicTask::Every(
      1ms, [] { ADD_FAILURE() << "a refused task ran"; }, "video start");
  ASSERT_TRUE(task.err);
  EXPECT_EQ(task.err.text(), support::RefusedStartText("video start"));
  EXPECT_EQ(task.value, nullptr);
}

}  // namespace
