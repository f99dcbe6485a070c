/*
 * Formats the robot's timestamped log records and the text for a list of errors, which Robot
 * writes and returns when a start fails.
 */
#include "robot/log.h"

#include <cstdio>

namespace robot {

std::string RecordPrefix(const platform::ClockReading& r) {
  char text[64];
  std::snprintf(text, sizeof text, "%04d/%02d/%02d %02d:%02d:%02d ", r.year,
                r.month, r.day, r.hour, r.minute, r.second);
  return text;
}

void Log::Record(std::string_view text) const {
  std::string line = RecordPrefix(clock_.Now());
  line += text;
  console_.Err(line);
}

// Two errors "a" and "b" give "2 errors occurred:\n\n* a\n* b", with no final newline; an empty
// list gives "0 errors occurred:" and one newline.
std::string ErrorListText(const std::vector<platform::Error>& errors) {
  std::string text = errors.size() == 1
                         ? std::string("1 error occurred:")
                         : std::to_string(errors.size()) + " errors occurred:";
  text += "\n";
  for (const auto& err : errors) {
    text += "\n* ";
    text += err.text();
  }
  return text;
}

}  // namespace robot
