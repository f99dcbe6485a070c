// The wall clock's local readings.

#include <gtest/gtest.h>

#include <cstdint>

#include "platform/clock.h"
#include "platform_test_util.h"

namespace {

using platform::ClockReading;

struct LocalCase {
  const char* tz;
  std::int64_t unixNanos;
  int year, month, day, hour, minute, second;
};

// The zones alternate, so that a zone read once and kept shows.
const LocalCase kLocalCases[] = {
    {"UTC0", 0, 1970, 1, 1, 0, 0, 0},
    {"EET-2", 0, 1970, 1, 1, 2, 0, 0},
    {"UTC0", 1'700'000'000'999'999'999, 2023, 11, 14, 22, 13, 20},
    {"ACS-9:30", 1'700'000'000'000'000'000, 2023, 11, 15, 7, 43, 20},
    {"UTC0", 951'782'400'000'000'000, 2000, 2, 29, 0, 0, 0},
    {"EST5", 951'782'400'000'000'000, 2000, 2, 28, 19, 0, 0},
    // Before 1970 the second is the floor of the instant, not its
    // truncation toward zero.
    {"UTC0", -1, 1969, 12, 31, 23, 59, 59},
    {"UTC0", -1'000'000'000, 1969, 12, 31, 23, 59, 59},
    {"UTC0", -1'000'000'001, 1969, 12, 31, 23, 59, 58},
};

TEST(ClockTest, LocalReadingAtHonoursTheZoneOfTheMoment) {
  platformtest::ScopedEnv keep("TZ", "UTC0");
  for (const LocalCase& c : kLocalCases) {
    SCOPED_TRACE(testing::Message() << "TZ=" << c.tz << " at " << c.unixNanos);
    platformtest::SetEnv("TZ", c.tz);
    ClockReading r = platform::LocalReadingAt(c.unixNanos);
    EXPECT_EQ(r.unixNanos, c.unixNanos);
    EXPECT_EQ(r.year, c.year);
    EXPECT_EQ(r.month, c.month);
    EXPECT_EQ(r.day, c.day);
    EXPECT_EQ(r.hour, c.hour);
    EXPECT_EQ(r.minute, c.minute);
    EXPECT_EQ(r.second, c.second);
  }
}

TEST(ClockTest, OneReadingDescribesOneInstant) {
  ClockReading now = platform::SystemClock().Now();
  // Nanoseconds, not seconds or milliseconds: past 2020-01-01.
  EXPECT_GT(now.unixNanos, 1'577'836'800'000'000'000);
  ClockReading same = platform::LocalReadingAt(now.unixNanos);
  EXPECT_EQ(now.year, same.year);
  EXPECT_EQ(now.month, same.month);
  EXPECT_EQ(now.day, same.day);
  EXPECT_EQ(now.hour, same.hour);
  EXPECT_EQ(now.minute, same.minute);
  EXPECT_EQ(now.second, same.second);
}

}  // namespace
