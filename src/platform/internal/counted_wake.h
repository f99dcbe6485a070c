#pragma once
// The plain form of a WakeSignal: a count of wakes not yet taken, under a
// lock, and a condition variable for the waiters.

#include <condition_variable>
#include <cstddef>
#include <mutex>

namespace platform::internal {

class CountedWake {
 public:
  void Wait() {
    std::unique_lock lock(mutex_);
    wakeable_.wait(lock, [&] { return pending_ > 0; });
    --pending_;
  }

  void Wake() {
    {
      std::lock_guard lock(mutex_);
      ++pending_;
    }
    wakeable_.notify_one();
  }

 private:
  std::mutex mutex_;
  std::condition_variable wakeable_;
  std::size_t pending_ = 0;  // guarded by mutex_
};

}  // namespace platform::internal
