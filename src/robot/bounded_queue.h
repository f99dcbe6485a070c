#pragma once
// A first-in first-out queue of fixed capacity whose Push waits while it is
// full and whose Pop waits while it is empty. Close wakes every waiter: after
// it, Push drops its item and Pop drains what is left, then reports the end.
//
// A Push that finds the queue full first watches it for a moment before it
// sleeps: under a flood the consumer frees a slot within microseconds, and
// sleeping and being woken for every freed slot would cost far more than
// the watching. While the queue has room nothing is watched.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <utility>

namespace robot {

template <class T>
class BoundedQueue {
 public:
  // Without `awaited`, every item wakes the consumer.
  explicit BoundedQueue(std::size_t capacity,
                        std::function<bool(const T&)> awaited = {})
      : capacity_(capacity), awaited_(std::move(awaited)) {}

  // Returns false when the queue was closed (the item is dropped).
  bool Push(T item) {
    std::unique_lock lock(mutex_);
    if (!closed_ && items_.size() >= capacity_) {
      lock.unlock();
      auto until = std::chrono::steady_clock::now() + kWatchFull;
      while (size_.load(std::memory_order_relaxed) >= capacity_ &&
             std::chrono::steady_clock::now() < until) {
      }
      lock.lock();
    }
    notFull_.wait(lock, [&] { return closed_ || items_.size() < capacity_; });
    if (closed_) return false;
    items_.push_back(std::move(item));
    size_.store(items_.size(), std::memory_order_relaxed);
    const bool wake = !awaited_ || awaited_(items_.back()) ||
                      kWakeShare * items_.size() >= capacity_;
    lock.unlock();
    if (wake) notEmpty_.notify_one();
    return true;
  }

  // Returns nothing once the queue is closed and empty.
  std::optional<T> Pop() {
    std::unique_lock lock(mutex_);
    notEmpty_.wait(lock, [&] { return closed_ || !items_.empty(); });
    if (items_.empty()) return std::nullopt;
    T item = std::move(items_.front());
    items_.pop_front();
    size_.store(items_.size(), std::memory_order_relaxed);
    lock.unlock();
    notFull_.notify_one();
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

 private:
  static constexpr auto kWatchFull = std::chrono::microseconds(50);
  // Items not awaited wake the consumer once they fill 1/kWakeShare of it.
  static constexpr std::size_t kWakeShare = 4;

  const std::size_t capacity_;
  const std::function<bool(const T&)> awaited_;
  mutable std::mutex mutex_;
  std::condition_variable notFull_;
  std::condition_variable notEmpty_;
  std::deque<T> items_;  // guarded by mutex_
  bool closed_ = false;  // guarded by mutex_
  // A copy of items_.size() that a full Push watches without the lock;
  // written under mutex_.
  std::atomic<std::size_t> size_{0};
};

}  // namespace robot
