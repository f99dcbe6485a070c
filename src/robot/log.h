#pragma once
// The robot framework's log records on standard error: each begins with the
// local date and time ("2024/05/01 14:35:27 ") and ends with a newline.

#include <string>
#include <string_view>
#include <vector>

#include "platform/clock.h"
#include "platform/console.h"
#include "platform/error.h"

namespace robot {

class Log {
 public:
  Log(platform::Console& console, const platform::Clock& clock)
      : console_(console), clock_(clock) {}

  // Writes one record; only its first line carries the prefix.
  void Record(std::string_view text) const;

 private:
  platform::Console& console_;
  const platform::Clock& clock_;
};

// "YYYY/MM/DD HH:MM:SS " for a reading.
std::string RecordPrefix(const platform::ClockReading& reading);

// The text of an error list: "1 error occurred:" (or "N errors occurred:"),
// an empty line, and one "* <text>" line per error.
std::string ErrorListText(const std::vector<platform::Error>& errors);

}  // namespace robot
