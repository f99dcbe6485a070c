#include "robot/periodic_task.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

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
};

TEST(PeriodicTask, FirstCallComesOnePeriodAfterTheStart) {
  Calls& calls = *new Calls;  // never freed: a call may be under way at Stop
  auto start = Clock::now();
  auto task = robot::PeriodicTask::Every(100ms, [&] {
    std::lock_guard lock(calls.mutex);
    calls.starts.push_back(Clock::now());
    calls.ends.push_back(Clock::now());
    calls.cv.notify_all();
  }).value;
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

}  // namespace
