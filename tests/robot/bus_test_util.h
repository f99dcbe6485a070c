#pragma once
// Helpers for the bus and queue tests: a record of what a handler got, a
// gate that a handler can be held at, and bounded waits for a condition.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "robot/event_bus.h"
#include "support/waits.h"

namespace bustest {

using namespace std::chrono_literals;

using support::kPatience;

// Collects what a handler gets, and lets the test wait for it.
struct Seen {
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<int> values;  // guarded by mutex

  // Notifies under the lock: the waiter may destroy this as soon as it sees
  // the value.
  void add(int v) {
    std::lock_guard lock(mutex);
    values.push_back(v);
    cv.notify_all();
  }
  bool waitFor(std::size_t n) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, kPatience, [&] { return values.size() >= n; });
  }
  std::vector<int> get() {
    std::lock_guard lock(mutex);
    return values;
  }
};

// Holds whoever waits at it until the test opens it.
class Gate {
 public:
  // Waits until the gate is open.
  void pass() {
    std::unique_lock lock(mutex_);
    ++waiting_;
    cv_.notify_all();
    cv_.wait(lock, [&] { return open_; });
    --waiting_;
  }
  // Waits (bounded) until someone waits at the gate.
  bool waitForArrival() {
    std::unique_lock lock(mutex_);
    return cv_.wait_for(lock, kPatience, [&] { return waiting_ > 0; });
  }
  void open() {
    std::lock_guard lock(mutex_);
    open_ = true;
    cv_.notify_all();
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  bool open_ = false;  // guarded by mutex_
  int waiting_ = 0;    // guarded by mutex_
};

// Publishes `count` events named `name`, carrying 0, 1, ..., on a thread of
// its own, and counts the calls of Publish that have returned.
class CountingPublisher {
 public:
  CountingPublisher(robot::EventBus& bus, std::string name, int count)
      : thread_([this, &bus, name = std::move(name), count] {
          for (int i = 0; i < count; ++i) {
            bus.Publish(name, i);
            published.fetch_add(1);
          }
        }) {}
  void join() { thread_.join(); }

  std::atomic<int> published{0};

 private:
  std::thread thread_;  // last: it starts once the count exists
};

// 0, 1, ..., n - 1: the values of a CountingPublisher's events, in order.
inline std::vector<int> upTo(int n) {
  std::vector<int> v(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) v[static_cast<std::size_t>(i)] = i;
  return v;
}

// Bounded waits for a condition, shared with the other layers' tests.
using support::Eventually;
using support::StaysFor;

}  // namespace bustest
