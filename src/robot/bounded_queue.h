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
// Nobody is notified who is not waiting. A consumer that its producer's wake
// brought onto the producer's own CPU lets the producer finish first (see
// GiveWayToWaker). A Push that finds the queue full first watches it for a
// moment (50 us) before it sleeps: under a flood the consumer frees a slot
// within microseconds, and a sleep and a wake for every slot would cost both
// sides far more. The give-way and the watch both hold only where the
// process has four CPUs or more (see HasCpusForAFlood).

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
#include "platform/wake_signal.h"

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
    if (!closed_ && items_.size() >= capacity_ && HasCpusForAFlood()) {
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
    // One wake per waiting consumer is enough: later items find it woken.
    const bool wake = consumersWaiting_ > wakesPending_;
    if (wake) ++wakesPending_;
    lock.unlock();
    if (wake) {
      wakerCpu_.store(platform::CurrentCpu(), std::memory_order_relaxed);
      consumerWake_.Wake();
      wakerCpu_.store(kNoWaker, std::memory_order_relaxed);
    }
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
    bool waited = false;
    while (!closed_ && items_.empty()) {
      ++consumersWaiting_;
      lock.unlock();
      consumerWake_.Wait();
      lock.lock();
      --consumersWaiting_;
      if (wakesPending_ > 0) --wakesPending_;
      waited = true;
    }
    if (items_.empty()) return std::nullopt;
    T item = std::move(items_.front());
    items_.pop_front();
    size_.store(items_.size(), std::memory_order_relaxed);
    const bool wake = producersWaiting_ > 0;
    lock.unlock();
    if (wake) notFull_.notify_one();
    if (waited) GiveWayToWaker();
    return item;
  }

  void Close() {
    std::size_t wakes = 0;
    {
      std::lock_guard lock(mutex_);
      closed_ = true;
      wakes = consumersWaiting_ - wakesPending_;
      wakesPending_ = consumersWaiting_;
    }
    notFull_.notify_all();
    for (; wakes > 0; --wakes) consumerWake_.Wake();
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
  // Whether the process has a CPU for each thread a flood keeps busy (the
  // video loop, the fan-out, the handler and the player). Below that, the
  // watch on a full queue and the give-way to a waker both take the CPU that
  // the consumer or the player it feeds is waiting for.
  static constexpr int kCpusForAFlood = 4;
  static bool HasCpusForAFlood() {
    static const bool enough = platform::AvailableCpuCount() >= kCpusForAFlood;
    return enough;
  }

  // A consumer woken on the very CPU of the producer that woke it has taken
  // that CPU from the producer midway through its wake: the producer is
  // ready to run but not running. Whatever the consumer wakes now (the
  // player it writes to) then finds this CPU taken and is sent to an idle
  // one, which costs a cross-CPU wake on every item. Giving the producer the
  // CPU back first lets it reach its next wait, so that the consumer's own
  // wakes stay on this CPU. Only with a CPU for each thread of a flood: with
  // fewer, a producer kept busy by a flood does not wait soon, and the CPU
  // given back is the consumer's own turn (on two CPUs it cut the delivered
  // rate of a flood to a third).
  void GiveWayToWaker() const {
    if (!HasCpusForAFlood()) return;
    const int waker = wakerCpu_.load(std::memory_order_relaxed);
    if (waker != kNoWaker && waker == platform::CurrentCpu()) platform::YieldCpu();
  }

  static constexpr int kNoWaker = -1;

  const std::size_t capacity_;
  const std::function<bool(const T&)> passedOver_;
  mutable std::mutex mutex_;
  std::condition_variable notFull_;
  // The consumer's wait: see platform::WakeSignal for why it is not a
  // condition variable.
  platform::WakeSignal consumerWake_;
  std::deque<T> items_;                 // guarded by mutex_
  bool closed_ = false;                 // guarded by mutex_
  std::size_t consumersWaiting_ = 0;    // guarded by mutex_
  // Wakes given to consumerWake_ that no waiting consumer has taken yet;
  // never more than consumersWaiting_. Guarded by mutex_.
  std::size_t wakesPending_ = 0;
  std::size_t producersWaiting_ = 0;    // guarded by mutex_
  // A copy of items_.size() that a Push on a full queue watches without the
  // lock; written under mutex_.
  std::atomic<std::size_t> size_{0};
  // The CPU of a producer while it is inside its wake of the consumer, else
  // kNoWaker. A hint only, so it needs no lock: a stale value costs one
  // needless yield or one missed.
  std::atomic<int> wakerCpu_{kNoWaker};
};

}  // namespace robot
