#pragma once
// Counts the operations under way on an OS handle, so that closing it from
// one thread while others read or write it is safe on every platform: Close
// wakes the blocked operations, and the handle itself is released only by
// whoever is last out, Close or the last operation in flight. A released
// handle value can be handed out again at once by the system; releasing it
// under a thread that still holds it would let that thread act on an
// unrelated handle.

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace platform {

class InFlight {
 public:
  // Registers an operation; false once Close has run.
  bool Enter() {
    std::lock_guard lock(mutex_);
    if (closed_) return false;
    ++count_;
    return true;
  }

  // Ends an operation and reports whether Close ran meanwhile. The last one
  // out after a Close calls `release`, under the lock.
  template <class Release>
  bool Leave(Release release) {
    std::lock_guard lock(mutex_);
    --count_;
    releaseIfIdle(release);
    return closed_;
  }

  bool IsClosed() const {
    std::lock_guard lock(mutex_);
    return closed_;
  }

  // Marks the handle closed and calls `wake` to end the blocked operations,
  // then `release` if nothing is in flight; both under the lock. Then waits,
  // within a bound, for the woken operations to leave, so that the handle
  // (and the port it holds) is gone when Close returns. False when it was
  // closed already.
  template <class Wake, class Release>
  bool Close(Wake wake, Release release) {
    std::unique_lock lock(mutex_);
    if (closed_) return false;
    closed_ = true;
    wake();
    releaseIfIdle(release);
    // Woken operations leave at once; the bound only guards against an
    // operation that the platform fails to wake.
    releasedCv_.wait_for(lock, std::chrono::seconds(2), [&] { return released_; });
    return true;
  }

  // Whether the handle has been released (so the owner must not release it).
  bool Released() const {
    std::lock_guard lock(mutex_);
    return released_;
  }

 private:
  template <class Release>
  void releaseIfIdle(Release release) {
    if (closed_ && !released_ && count_ == 0) {
      release();
      released_ = true;
      releasedCv_.notify_all();
    }
  }

  mutable std::mutex mutex_;
  std::condition_variable releasedCv_;
  bool closed_ = false;    // guarded by mutex_
  bool released_ = false;  // guarded by mutex_
  int count_ = 0;          // guarded by mutex_
};

}  // namespace platform
