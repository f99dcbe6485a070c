#pragma once
// A first-in first-out queue of fixed capacity between producers and one
// consumer thread. Push waits while the queue is full, Pop while it is
// empty. Close wakes every waiter: after it, Push drops its item and Pop
// drains what is left, then reports the end.
//
// A queue may know which items its consumer passes over (`passedOver`). Such
// an item that arrives while the consumer waits on an empty queue is not
// queued at all: the consumer would only wake to throw it away. While the
// consumer is busy (with an item, or not yet back in Pop) it is queued like
// any other and takes a slot, so a slow consumer holds its producers back
// just the same.
//
// Wakes: the consumer is woken by an item that is queued while it waits, and
// by Close; a producer waiting on a full queue by the Pop that frees a slot.
// Nobody is notified who is not waiting. A Push that finds the queue full
// first watches it for a moment (50 us) before it sleeps: under a flood the
// consumer frees a slot within microseconds, and a sleep and a wake for
// every slot would cost both sides far more. Only where the process has
// four CPUs or more, one for each thread a flood keeps busy (the video
// loop, the fan-out, the handler and the player): with fewer, the watch
// takes the very CPU the consumer, or the player it feeds, is waiting for.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>

#include "platform/thread.h"

namespace robot {

template <class T>
class BoundedQueue {
 public:
  explicit BoundedQueue(std::size_t capacity,
                        std::function<bool(const T&)> passedOver = {})
      : capacity_(capacity), passedOver_(std::move(passedOver)) {}

  // Returns false when the queue was closed (the item is dropped). An item
  // passed over at once counts as taken: true.
  bool Push(T item) {
    std::unique_lock lock(mutex_);
    if (!closed_ && items_.size() >= capacity_ && WatchesFull()) {
      // Under a flood the consumer frees a slot within microseconds: watch
      // for it a moment before sleeping, so that neither side pays a wake
      // for every slot.
      lock.unlock();
      const auto until = std::chrono::steady_clock::now() + kWatchFull;
      while (size_.load(std::memory_order_relaxed) >= capacity_ &&
             std::chrono::steady_clock::now() < until) {
      }
      lock.lock();
    }
    if (!closed_ && items_.size() >= capacity_) {
      ++producersWaiting_;
      notFull_.wait(lock, [&] { return closed_ || items_.size() < capacity_; });
      --producersWaiting_;
    }
    if (closed_) return false;
    if (items_.empty() && consumersWaiting_ > 0 && passedOver_ && passedOver_(item)) {
      return true;
    }
    items_.push_back(std::move(item));
    size_.store(items_.size(), std::memory_order_relaxed);
    const bool wake = consumersWaiting_ > 0;
    lock.unlock();
    if (wake) notEmpty_.notify_one();
    return true;
  }

  // Whether a Push now would return without waiting (closed, or not full).
  bool HasRoom() const {
    std::lock_guard lock(mutex_);
    return closed_ || items_.size() < capacity_;
  }

  // Returns nothing once the queue is closed and empty.
  std::optional<T> Pop() {
    std::unique_lock lock(mutex_);
    if (!closed_ && items_.empty()) {
      ++consumersWaiting_;
      notEmpty_.wait(lock, [&] { return closed_ || !items_.empty(); });
      --consumersWaiting_;
    }
    if (items_.empty()) return std::nullopt;
    T item = std::move(items_.front());
    items_.pop_front();
    size_.store(items_.size(), std::memory_order_relaxed);
    const bool wake = producersWaiting_ > 0;
    lock.unlock();
    if (wake) notFull_.notify_one();
    return item;
  }

  void Close() {
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
    }
    notFull_.notify_all();
    notEmpty_.notify_all();
  }

  std::size_t Size() const {
    std::lock_guard lock(mutex_);
    return items_.size();
  }
  // Whether a consumer is waiting in Pop (and so the queue is empty).
  bool ConsumerWaiting() const {
    std::lock_guard lock(mutex_);
    return consumersWaiting_ > 0;
  }
  // Whether a producer is waiting in Push for a free slot.
  bool ProducerWaiting() const {
    std::lock_guard lock(mutex_);
    return producersWaiting_ > 0;
  }

 private:
  static constexpr auto kWatchFull = std::chrono::microseconds(50);
  static constexpr int kCpusToWatch = 4;
  static bool WatchesFull() {
    static const bool enough = platform::AvailableCpuCount() >= kCpusToWatch;
    return enough;
  }

  const std::size_t capacity_;
  const std::function<bool(const T&)> passedOver_;
  mutable std::mutex mutex_;
  std::condition_variable notFull_;
  std::condition_variable notEmpty_;
  std::deque<T> items_;                 // guarded by mutex_
  bool closed_ = false;                 // guarded by mutex_
  std::size_t consumersWaiting_ = 0;    // guarded by mutex_
  std::size_t producersWaiting_ = 0;    // guarded by mutex_
  // A copy of items_.size() that a Push on a full queue watches without the
  // lock; written under mutex_.
  std::atomic<std::size_t> size_{0};
};

}  // namespace robot
