#pragma once
// The console. Each line reaches its stream at once and whole, in one write,
// under a lock of its stream: lines of two threads never mix, and standard
// output and standard error interleave in the order of writing. Each stream
// has a lock of its own, so a stream that nobody reads (a pipe that is full)
// holds up only the lines for that stream, never those for the other.

#include <string_view>

namespace platform {

class Console {
 public:
  virtual ~Console() = default;
  // Writes `line` and a newline to standard output.
  virtual void Out(std::string_view line) = 0;
  // Writes `line` and a newline to standard error. `line` may hold several
  // lines of its own; they go out in the same single write.
  virtual void Err(std::string_view line) = 0;
};

// The process's console; lives for the whole process, never destroyed.
Console& SystemConsole();

}  // namespace platform
