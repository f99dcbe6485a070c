#pragma once
// A clock that reads whatever the test set last.

#include <mutex>

#include "platform/clock.h"

namespace support {

class FixedClock final : public platform::Clock {
 public:
  static FixedClock& New() { return *new FixedClock(); }  // never destroyed

  void Set(const platform::ClockReading& reading) {
    std::lock_guard lock(mutex_);
    reading_ = reading;
  }
  platform::ClockReading Now() const override {
    std::lock_guard lock(mutex_);
    return reading_;
  }

 private:
  FixedClock() = default;
  mutable std::mutex mutex_;
  platform::ClockReading reading_;  // guarded by mutex_
};

// 2024-05-01 14:35:27.123 UTC, read in UTC.
inline platform::ClockReading WorkedExampleInstant() {
  platform::ClockReading r;
  r.year = 2024;
  r.month = 5;
  r.day = 1;
  r.hour = 14;
  r.minute = 35;
  r.second = 27;
  r.unixNanos = 1'714'574'127'123'000'000;
  return r;
}

}  // namespace support
