#pragma once
// The wall clock. One reading gives the local date and time of day and the
// time since 1970-01-01 00:00:00 UTC, so that fields built from it always
// describe one instant. Code whose output depends on time takes a Clock, so
// that tests can hand it fixed instants.

#include <cstdint>

namespace platform {

struct ClockReading {
  // Local date and time of day (the local zone honours TZ where the
  // platform has it).
  int year = 1970;
  int month = 1;  // 1-12
  int day = 1;    // 1-31
  int hour = 0;   // 0-23
  int minute = 0;
  int second = 0;
  // Nanoseconds since 1970-01-01 00:00:00 UTC; negative before it.
  std::int64_t unixNanos = 0;
};

class Clock {
 public:
  virtual ~Clock() = default;
  virtual ClockReading Now() const = 0;
};

// The system's clock; lives for the whole process.
const Clock& SystemClock();

// The reading for a given instant in the local time zone.
ClockReading LocalReadingAt(std::int64_t unixNanos);

// Whether the program's timed waits (sleeps, timed waits on a condition)
// end within about a millisecond of their time for the whole run. Linux
// always gives that; Windows wakes waits on its timer tick, 15.6 ms unless
// a process asks for a finer one, which the platform does before main.
bool FineTimedWaits();

}  // namespace platform
