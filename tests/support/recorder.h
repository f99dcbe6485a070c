#pragma once
// What a test records from other threads (datagrams, lines, events) and
// waits for: the record, one lock over it and one condition that every
// change signals. A wait always has a bound, so a fault shows as a failed
// test, not a hung one.

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <utility>

namespace support {

template <class Record>
class Recorder {
 public:
  // Changes the record under the lock, then wakes every waiter.
  template <class Change>
  void Update(Change&& change) {
    {
      std::lock_guard lock(mutex_);
      std::forward<Change>(change)(record_);
    }
    changed_.notify_all();
  }

  // What `look` makes of the record, read under the lock.
  template <class Look>
  auto Read(Look&& look) const {
    std::lock_guard lock(mutex_);
    return std::forward<Look>(look)(static_cast<const Record&>(record_));
  }

  Record Snapshot() const {
    std::lock_guard lock(mutex_);
    return record_;
  }

  // Waits until `done` holds for the record, or the bound passes.
  template <class Done>
  bool WaitFor(Done&& done, std::chrono::milliseconds bound) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, bound, [&] { return done(static_cast<const Record&>(record_)); });
  }

  // Waits as WaitFor does, then changes the record under the same lock: a
  // consumer's take. False, and nothing changed, when the bound passed.
  template <class Done, class Change>
  bool WaitAndUpdate(Done&& done, Change&& change, std::chrono::milliseconds bound) {
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, bound, [&] { return done(static_cast<const Record&>(record_)); })) {
      return false;
    }
    std::forward<Change>(change)(record_);
    return true;
  }

 private:
  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  Record record_{};  // guarded by mutex_
};

}  // namespace support
