// The wall clock on Windows: the precise system time, and the C runtime's
// local time, which honours a POSIX-style TZ variable as well as the
// system's time zone.

#include <windows.h>
#include <mmsystem.h>

#include <time.h>

#include <cstdint>
#include <mutex>

#include "platform/clock.h"

namespace platform {
namespace {

// FILETIME counts 100 ns ticks since 1601-01-01 00:00:00 UTC.
constexpr std::int64_t kTicksFrom1601To1970 = 116444736000000000LL;
constexpr std::int64_t kNanosPerSecond = 1000000000LL;

// The Gregorian calendar repeats every 400 years (146097 days, a whole
// number of weeks), so an instant before 1970, which the C runtime refuses,
// has the fields of the instant 400 years later, less 400 years. The first
// days after 1970 go the same way: west of Greenwich their local time falls
// in 1969, which not every runtime handles.
constexpr std::int64_t kShiftBelow = 2LL * 86400LL;
constexpr std::int64_t kSecondsPer400Years = 146097LL * 86400LL;

std::int64_t FloorDiv(std::int64_t a, std::int64_t b) {
  std::int64_t q = a / b;
  if ((a % b != 0) && ((a < 0) != (b < 0))) --q;
  return q;
}

// Windows wakes sleeps and timed waits on its timer tick, 15.6 ms by default:
// a 20 ms pause of the stick loop would last about 31 ms, and the 100 ms
// period would stretch to 109. A 1 ms tick, asked for once before main and
// kept until the process ends, brings them within a millisecond. The
// request counts for this process only.
struct FineTimer {
  FineTimer() : granted(timeBeginPeriod(1) == TIMERR_NOERROR) {}
  bool granted;
};

const FineTimer fineTimer;

class WindowsClock final : public Clock {
 public:
  ClockReading Now() const override {
    FILETIME ft;
    GetSystemTimePreciseAsFileTime(&ft);
    std::int64_t ticks = static_cast<std::int64_t>(
        (static_cast<std::uint64_t>(ft.dwHighDateTime) << 32) | ft.dwLowDateTime);
    return LocalReadingAt((ticks - kTicksFrom1601To1970) * 100);
  }
};

}  // namespace

const Clock& SystemClock() {
  static const WindowsClock* clock = new WindowsClock();  // never destroyed
  return *clock;
}

ClockReading LocalReadingAt(std::int64_t unixNanos) {
  // _tzset and _localtime64_s share the runtime's zone globals; keep them
  // from running at once in two threads. TZ is read afresh on every call,
  // like POSIX localtime.
  static std::mutex* zoneLock = new std::mutex();  // never destroyed

  ClockReading reading;
  reading.unixNanos = unixNanos;
  __time64_t seconds = FloorDiv(unixNanos, kNanosPerSecond);
  int yearShift = 0;
  while (seconds < kShiftBelow) {
    seconds += kSecondsPer400Years;
    yearShift -= 400;
  }
  struct tm fields {};
  errno_t failed;
  {
    std::lock_guard<std::mutex> lock(*zoneLock);
    _tzset();
    failed = _localtime64_s(&fields, &seconds);
  }
  if (failed != 0) return reading;  // beyond year 3000: leave the fields at 1970
  reading.year = fields.tm_year + 1900 + yearShift;
  reading.month = fields.tm_mon + 1;
  reading.day = fields.tm_mday;
  reading.hour = fields.tm_hour;
  reading.minute = fields.tm_min;
  reading.second = fields.tm_sec;
  return reading;
}

bool FineTimedWaits() { return fineTimer.granted; }

}  // namespace platform
