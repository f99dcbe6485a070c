#pragma once
// The program under test as a child process of the test (Linux; POSIX calls
// throughout): started in a working directory and an environment of the
// test's choosing, its standard output and standard error captured line by
// line, interrupted with SIGINT, and waited for with a bound.

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "support/recorder.h"

namespace e2e {

using namespace std::chrono_literals;

// The lines that came on one pipe, kept in order. A program whose loops
// report closed sockets "without a pause" may print a great many lines in
// its last moments: past a cap they are counted, not kept.
class LineLog {
 public:
  std::vector<std::string> Lines() const;
  std::size_t Total() const;  // kept or not
  // Waits until `done` holds for the lines kept so far, or the bound passes.
  bool WaitFor(const std::function<bool(const std::vector<std::string>&)>& done,
               std::chrono::milliseconds bound = 30s) const;
  bool WaitForLine(const std::string& line, std::chrono::milliseconds bound = 30s) const;
  // Waits until `n` kept lines begin with `prefix`.
  bool WaitForPrefix(const std::string& prefix, std::size_t n,
                     std::chrono::milliseconds bound = 30s) const;
  std::size_t CountPrefix(const std::string& prefix) const;
  std::size_t Count(const std::string& line) const;
  // One line per entry, for failure messages.
  std::string Dump(std::size_t maxLines = 80) const;

  void Add(std::string line);
  void Close();                // end of input
  bool WaitClosed(std::chrono::milliseconds bound) const;

 private:
  static constexpr std::size_t kKeep = 100000;
  struct Record {
    std::vector<std::string> lines;
    std::size_t total = 0;
    bool closed = false;
  };
  support::Recorder<Record> record_;
};

struct RunOptions {
  std::vector<std::string> argv;  // argv[0] is the path that is run
  std::filesystem::path cwd;
  std::vector<std::string> env;   // the child's whole environment
  // Both streams into one pipe (Combined() then holds them in the order of
  // writing; Out() and Err() stay empty). Otherwise each has a pipe of its own.
  bool combined = false;
};

struct ExitStatus {
  bool exited = false;  // false: ended by a signal
  int code = 0;         // exit code, or the signal
  std::string Describe() const;
};

class ProgramRun {
 public:
  // Starts the child; on failure returns null and sets `why`.
  static std::unique_ptr<ProgramRun> Start(const RunOptions& options, std::string* why);
  ~ProgramRun();  // a child still running is killed (SIGKILL) and reaped
  ProgramRun(const ProgramRun&) = delete;
  ProgramRun& operator=(const ProgramRun&) = delete;

  pid_t Pid() const { return pid_; }
  const LineLog& Out() const { return out_; }
  const LineLog& Err() const { return err_; }
  const LineLog& Combined() const { return out_; }

  // The user's Ctrl-C.
  void Interrupt() const;
  // Waits for the child to end, at most `bound`; nullopt while it runs.
  std::optional<ExitStatus> WaitExit(std::chrono::milliseconds bound = 30s);
  // After the exit: waits for the ends of both pipes, so that every line the
  // child wrote is in the logs. False if some other process still holds one.
  bool WaitOutputEnd(std::chrono::milliseconds bound = 10s) const;
  // The child's own children, read from /proc while the child runs.
  std::vector<pid_t> Children() const;

 private:
  ProgramRun() = default;
  void readInto(int fd, LineLog& log);

  pid_t pid_ = -1;
  std::optional<ExitStatus> status_;
  LineLog out_;
  LineLog err_;
  std::atomic<bool> stop_{false};
  std::vector<std::thread> readers_;
};

// Polls `done` (cheap checks of files and the like) until it holds or the
// bound passes.
bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds bound = 30s);

}  // namespace e2e
