#pragma once
// What the fuzz targets share: a refusal to open sockets outside a private
// network namespace, a console that keeps only what the oracles look at, and
// a subscriber that drains a driver's event bus on a thread of its own.

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "drone/driver.h"
#include "platform/console.h"
#include "robot/event.h"
#include "support/recorder.h"

namespace fuzz {

// Ends the process unless it runs inside a namespace made by
// scripts/in-netns: the targets that call this open sockets.
void RequireIsolatedNetwork();

// Prints `what` and aborts, so that libFuzzer keeps the input as a crash.
[[noreturn]] void Fail(const std::string& what);

// Counts lines and keeps the last one: an input's datagram may be printed
// back in full, and millions of them must not pile up.
class CountingConsole final : public platform::Console {
 public:
  void Out(std::string_view line) override {
    std::lock_guard lock(mutex_);
    ++outCount_;
    lastOut_.assign(line);
  }
  void Err(std::string_view line) override {
    std::lock_guard lock(mutex_);
    ++errCount_;
    lastErr_.assign(line);
  }
  std::size_t OutCount() const {
    std::lock_guard lock(mutex_);
    return outCount_;
  }
  std::string LastOut() const {
    std::lock_guard lock(mutex_);
    return lastOut_;
  }
  std::size_t ErrCount() const {
    std::lock_guard lock(mutex_);
    return errCount_;
  }

 private:
  mutable std::mutex mutex_;
  std::size_t outCount_ = 0;  // guarded by mutex_
  std::size_t errCount_ = 0;  // guarded by mutex_
  std::string lastOut_;       // guarded by mutex_
  std::string lastErr_;       // guarded by mutex_
};

// A subscriber queue of the driver's bus, emptied at once by a thread of its
// own into a list that the fuzz thread takes events from. The bus never
// waits on it. Made once per process and never destroyed, like the driver.
class EventDrain {
 public:
  static EventDrain& New(const std::shared_ptr<drone::Driver>& d);

  // The oldest event not yet taken, waiting for one up to `bound`.
  std::optional<robot::EventPtr> Next(std::chrono::milliseconds bound);

 private:
  explicit EventDrain(std::shared_ptr<robot::SubscriberQueue> queue);
  void run();

  std::shared_ptr<robot::SubscriberQueue> queue_;
  support::Recorder<std::deque<robot::EventPtr>> events_;
};

inline constexpr auto kEventBound = std::chrono::seconds(10);

}  // namespace fuzz
