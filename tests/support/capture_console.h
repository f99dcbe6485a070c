#pragma once
// A console that keeps what is written to it, for tests. Threads that are
// never joined may go on printing after a test ends, so instances are made
// with New() and never destroyed.

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "platform/console.h"
#include "support/recorder.h"

namespace support {

class CaptureConsole final : public platform::Console {
 public:
  static CaptureConsole& New() { return *new CaptureConsole(); }

  void Out(std::string_view line) override {
    record_.Update([&](Lines& l) {
      ++l.outCount;
      if (l.outCounts.size() < kKeep || l.outCounts.count(std::string(line))) {
        ++l.outCounts[std::string(line)];
      }
      keep(l.out, line);
    });
  }
  void Err(std::string_view line) override {
    record_.Update([&](Lines& l) { keep(l.err, line); });
  }

  std::vector<std::string> OutLines() const {
    return record_.Read([](const Lines& l) { return l.out; });
  }
  std::vector<std::string> ErrLines() const {
    return record_.Read([](const Lines& l) { return l.err; });
  }
  // How many lines standard output got, kept or not.
  std::size_t OutCount() const {
    return record_.Read([](const Lines& l) { return l.outCount; });
  }
  // How many times standard output got `line`, repeats included.
  std::size_t CountOut(const std::string& line) const {
    return record_.Read([&](const Lines& l) {
      auto it = l.outCounts.find(line);
      return it == l.outCounts.end() ? std::size_t{0} : it->second;
    });
  }
  // Waits until standard output has had `n` lines that begin with `prefix`.
  bool WaitForOutPrefix(const std::string& prefix, std::size_t n,
                        std::chrono::milliseconds bound = std::chrono::seconds(10)) const {
    return record_.WaitFor(
        [&](const Lines& l) {
          std::size_t seen = 0;
          for (auto it = l.outCounts.lower_bound(prefix);
               it != l.outCounts.end() && it->first.compare(0, prefix.size(), prefix) == 0; ++it) {
            seen += it->second;
          }
          return seen >= n;
        },
        bound);
  }

  // Waits until `done` holds for the output lines, or the bound passes.
  bool WaitForOut(const std::function<bool(const std::vector<std::string>&)>& done,
                  std::chrono::milliseconds bound = std::chrono::seconds(10)) const {
    return record_.WaitFor([&](const Lines& l) { return done(l.out); }, bound);
  }
  bool WaitForOutLine(const std::string& line,
                      std::chrono::milliseconds bound = std::chrono::seconds(10)) const {
    return WaitForOut(
        [&](const std::vector<std::string>& lines) {
          for (const auto& l : lines) {
            if (l == line) return true;
          }
          return false;
        },
        bound);
  }

 private:
  CaptureConsole() = default;

  // Loops that report a closed socket print the same line without a pause:
  // a line that repeats one of the last few is counted, not kept, so that a
  // test's memory stays bounded and other threads' lines still show.
  static constexpr std::size_t kRecent = 4;
  static constexpr std::size_t kKeep = 20000;

  struct Lines {
    std::vector<std::string> out;
    std::vector<std::string> err;
    std::size_t outCount = 0;
    std::map<std::string, std::size_t> outCounts;
  };

  static void keep(std::vector<std::string>& lines, std::string_view line) {
    bool repeat = false;
    for (std::size_t i = 0; i < kRecent && i < lines.size(); ++i) {
      repeat |= lines[lines.size() - 1 - i] == line;
    }
    if (!repeat && lines.size() < kKeep) lines.emplace_back(line);
  }

  Recorder<Lines> record_;
};

}  // namespace support
