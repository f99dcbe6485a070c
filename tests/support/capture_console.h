#pragma once
// A console that keeps what is written to it, for tests. Threads that are
// never joined may go on printing after a test ends, so instances are made
// with New() and never destroyed.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "platform/console.h"

namespace support {

class CaptureConsole final : public platform::Console {
 public:
  static CaptureConsole& New() { return *new CaptureConsole(); }

  void Out(std::string_view line) override { add(out_, line); }
  void Err(std::string_view line) override { add(err_, line); }

  std::vector<std::string> OutLines() const {
    std::lock_guard lock(mutex_);
    return out_;
  }
  std::vector<std::string> ErrLines() const {
    std::lock_guard lock(mutex_);
    return err_;
  }
  // How many lines standard output got, kept or not.
  std::size_t OutCount() const {
    std::lock_guard lock(mutex_);
    return outCount_;
  }
  // How many times standard output got `line`, repeats included.
  std::size_t CountOut(const std::string& line) const {
    std::lock_guard lock(mutex_);
    auto it = outCounts_.find(line);
    return it == outCounts_.end() ? 0 : it->second;
  }
  // Waits until standard output has had `n` lines that begin with `prefix`.
  bool WaitForOutPrefix(const std::string& prefix, std::size_t n,
                        std::chrono::milliseconds bound = std::chrono::seconds(10)) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, bound, [&] {
      std::size_t seen = 0;
      for (auto it = outCounts_.lower_bound(prefix);
           it != outCounts_.end() && it->first.compare(0, prefix.size(), prefix) == 0; ++it) {
        seen += it->second;
      }
      return seen >= n;
    });
  }

  // Waits until `done` holds for the output lines, or the bound passes.
  bool WaitForOut(const std::function<bool(const std::vector<std::string>&)>& done,
                  std::chrono::milliseconds bound = std::chrono::seconds(10)) const {
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, bound, [&] { return done(out_); });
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

  void add(std::vector<std::string>& lines, std::string_view line) {
    {
      std::lock_guard lock(mutex_);
      if (&lines == &out_) {
        ++outCount_;
        if (outCounts_.size() < kKeep || outCounts_.count(std::string(line))) {
          ++outCounts_[std::string(line)];
        }
      }
      bool repeat = false;
      for (std::size_t i = 0; i < kRecent && i < lines.size(); ++i) {
        repeat |= lines[lines.size() - 1 - i] == line;
      }
      if (!repeat && lines.size() < kKeep) lines.emplace_back(line);
    }
    changed_.notify_all();
  }

  mutable std::mutex mutex_;
  mutable std::condition_variable changed_;
  std::vector<std::string> out_;  // guarded by mutex_
  std::vector<std::string> err_;  // guarded by mutex_
  std::size_t outCount_ = 0;      // guarded by mutex_
  std::map<std::string, std::size_t> outCounts_;  // guarded by mutex_
};

}  // namespace support
