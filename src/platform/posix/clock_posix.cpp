// The wall clock on POSIX.

#include <time.h>

#include <cstdint>
#include <mutex>

#include "platform/clock.h"

namespace platform {
namespace {

constexpr std::int64_t kNanosPerSecond = 1'000'000'000;

class PosixClock final : public Clock {
 public:
  ClockReading Now() const override {
    timespec ts{};
    ::clock_gettime(CLOCK_REALTIME, &ts);
    // One reading of the clock: the local fields are derived from the same
    // instant as unixNanos.
    return LocalReadingAt(static_cast<std::int64_t>(ts.tv_sec) *
                              kNanosPerSecond +
                          ts.tv_nsec);
  }
};

}  // namespace

const Clock& SystemClock() {
  // Never destroyed: threads that are never joined may read it while the
  // process ends.
  static const Clock* clock = new PosixClock;
  return *clock;
}

ClockReading LocalReadingAt(std::int64_t unixNanos) {
  ClockReading reading;
  reading.unixNanos = unixNanos;
  // The second that holds the instant: floor, not truncation, so that
  // 1969-12-31 23:59:59.5 stays in 1969.
  std::int64_t seconds = unixNanos / kNanosPerSecond;
  if (unixNanos % kNanosPerSecond < 0) --seconds;
  time_t t = static_cast<time_t>(seconds);
  tm local{};
  {
    // localtime_r need not look at TZ again; tzset makes a TZ that was
    // changed while the process runs count. The C library guards its zone
    // state with a lock of its own that race detectors cannot see; this one
    // makes the ordering plain.
    static std::mutex* zoneMutex = new std::mutex;  // never destroyed
    std::lock_guard lock(*zoneMutex);
    ::tzset();
    if (::localtime_r(&t, &local) == nullptr) return reading;
  }
  reading.year = local.tm_year + 1900;
  reading.month = local.tm_mon + 1;
  reading.day = local.tm_mday;
  reading.hour = local.tm_hour;
  reading.minute = local.tm_min;
  reading.second = local.tm_sec;
  return reading;
}

bool FineTimedWaits() { return true; }

}  // namespace platform
