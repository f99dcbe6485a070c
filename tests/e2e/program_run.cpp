/*
 * Starts a program under test with posix_spawn, with standard input from /dev/null and standard
 * output and error going to pipes (one shared pipe when combined). One reader thread per pipe
 * splits the bytes into lines in a LineLog. Tests then wait on those logs with time bounds, take
 * the exit status with WaitExit and may send SIGINT. The destructor kills and reaps a child whose
 * status was never taken, waits a bounded time for the logs to close, then stops and joins the
 * readers.
 */
#include "e2e/program_run.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>

#include "support/shell_signals.h"

namespace e2e {

std::vector<std::string> LineLog::Lines() const {
  // Returns a copy of the kept lines only, at most kKeep of them; Total counts every line added.
  return record_.Read([](const Record& r) { return r.lines; });
}

std::size_t LineLog::Total() const {
  return record_.Read([](const Record& r) { return r.total; });
}

bool LineLog::WaitFor(const std::function<bool(const std::vector<std::string>&)>& done,
                      std::chrono::milliseconds bound) const {
  return record_.WaitFor([&](const Record& r) { return done(r.lines); }, bound);
}

bool LineLog::WaitForLine(const std::string& line, std::chrono::milliseconds bound) const {
  return WaitFor(
      [&](const std::vector<std::string>& lines) {
        for (const auto& l : lines) {
          if (l == line) return true;
        }
        return false;
      },
      bound);
}

bool LineLog::WaitForPrefix(const std::string& prefix, std::size_t n,
                            std::chrono::milliseconds bound) const {
  return WaitFor(
      [&](const std::vector<std::string>& lines) {
        std::size_t seen = 0;
        // rfind(prefix, 0) == 0 is a starts-with test: prefix "ab" counts "abc" but not "xab".
        // Only kept lines are searched.
        for (const auto& l : lines) seen += l.rfind(prefix, 0) == 0;
        return seen >= n;
      },
      bound);
}

std::size_t LineLog::CountPrefix(const std::string& prefix) const {
  return record_.Read([&](const Record& r) {
    std::size_t seen = 0;
    for (const auto& l : r.lines) seen += l.rfind(prefix, 0) == 0;
    return seen;
  });
}

std::size_t LineLog::Count(const std::string& line) const {
  return record_.Read([&](const Record& r) {
    std::size_t seen = 0;
    for (const auto& l : r.lines) seen += l == line;
    return seen;
  });
}

std::string LineLog::Dump(std::size_t maxLines) const {
  return record_.Read([&](const Record& r) {
    std::ostringstream s;
    std::size_t shown = 0;
    for (const auto& l : r.lines) {
      // With maxLines 2 and five kept lines, two lines print, then "... (5 lines in all)". When no
      // more than maxLines lines are kept, no summary line is written.
      if (shown++ == maxLines) {
        s << "  ... (" << r.total << " lines in all)\n";
        break;
      }
      s << "  |" << l << "\n";
    }
    return s.str();
  });
}

void LineLog::Add(std::string line) {
  record_.Update([&](Record& r) {
    ++r.total;
    // total grows for every line, so memory stays bounded by kKeep while Total stays exact.
    if (r.lines.size() < kKeep) r.lines.push_back(std::move(line));
  });
}

void LineLog::Close() {
  record_.Update([](Record& r) { r.closed = true; });
}

bool LineLog::WaitClosed(std::chrono::milliseconds bound) const {
  return record_.WaitFor([](const Record& r) { return r.closed; }, bound);
}

std::string ExitStatus::Describe() const {
  // code holds the exit status when exited is true, otherwise the signal number.
  return exited ? "exit status " + std::to_string(code)
                : "killed by signal " + std::to_string(code) + " (" + strsignal(code) + ")";
}

std::unique_ptr<ProgramRun> ProgramRun::Start(const RunOptions& options, std::string* why) {
  // why must not be null; errno is read at the moment of failure.
  auto fail = [why](const std::string& what) {
    *why = what + ": " + std::strerror(errno);
    return nullptr;
  };
  int outPipe[2];
  int errPipe[2] = {-1, -1};
  // O_CLOEXEC keeps the child from inheriting the read ends; the copies made by dup2 onto 1 and 2
  // do not carry the flag, so the child keeps those.
  if (::pipe2(outPipe, O_CLOEXEC) != 0) return fail("pipe");
  if (!options.combined && ::pipe2(errPipe, O_CLOEXEC) != 0) return fail("pipe");

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, outPipe[1], 1);
  // When combined, stderr shares the stdout pipe, so both streams land in out_ in the order
  // written, and err_ is closed at once below.
  posix_spawn_file_actions_adddup2(&actions, options.combined ? outPipe[1] : errPipe[1], 2);
  posix_spawn_file_actions_addchdir_np(&actions, options.cwd.c_str());

  posix_spawnattr_t attr;
  support::InitShellSignals(attr);

  std::vector<char*> argv;
  for (const auto& a : options.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  for (const auto& e : options.env) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);

  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, argv[0], &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(outPipe[1]);
  if (errPipe[1] >= 0) ::close(errPipe[1]);
  if (rc != 0) {
    ::close(outPipe[0]);
    if (errPipe[0] >= 0) ::close(errPipe[0]);
    // posix_spawn returns its error instead of setting errno, so it is copied for fail.
    errno = rc;
    return fail("posix_spawn " + options.argv[0]);
  }

  std::unique_ptr<ProgramRun> run(new ProgramRun());
  run->pid_ = pid;
  ProgramRun* self = run.get();
  int outFd = outPipe[0];
  int errFd = errPipe[0];
  // The threads hold a raw pointer; this is sound only because the destructor joins them before
  // the members go away.
  run->readers_.emplace_back([self, outFd] { self->readInto(outFd, self->out_); });
  if (errFd >= 0) {
    run->readers_.emplace_back([self, errFd] { self->readInto(errFd, self->err_); });
  } else {
    run->err_.Close();
  }
  return run;
}

void ProgramRun::readInto(int fd, LineLog& log) {
  std::string pending;
  char buf[65536];
  while (!stop_) {
    pollfd p{fd, POLLIN, 0};
    // A 100 ms timeout lets the loop notice stop_ even when the pipe stays open and silent.
    int ready = ::poll(&p, 1, 100);  // wakes now and then to see stop_
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) continue;
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    pending.append(buf, static_cast<std::size_t>(n));
    std::size_t start = 0;
    // Example: pending "a\nb" adds "a", leaves start at 2, and the erase keeps "b" for the next
    // read.
    for (std::size_t nl; (nl = pending.find('\n', start)) != std::string::npos; start = nl + 1) {
      std::string line = pending.substr(start, nl - start);
      // A Windows program may end its lines with CR LF.
      if (!line.empty() && line.back() == '\r') line.pop_back();
      log.Add(std::move(line));
    }
    pending.erase(0, start);
  }
  // This also runs when the loop stopped on stop_.
  if (!pending.empty()) log.Add(pending);  // a last line without its newline
  ::close(fd);
  log.Close();
}

ProgramRun::~ProgramRun() {
  // status_ is set only by WaitExit; otherwise the child is killed and reaped so that no zombie
  // remains.
  if (!status_) {
    ::kill(pid_, SIGKILL);
    int st = 0;
    while (::waitpid(pid_, &st, 0) < 0 && errno == EINTR) {
    }
  }
  // A grandchild (the player under Wine) may still hold a pipe; do not wait
  // for it beyond a bound.
  out_.WaitClosed(5s);
  err_.WaitClosed(5s);
  // stop_ is set only after the bounded waits, so readers still draining a held pipe end within
  // about one poll period.
  stop_ = true;
  for (auto& t : readers_) t.join();
}

void ProgramRun::Interrupt() const { ::kill(pid_, SIGINT); }

std::optional<ExitStatus> ProgramRun::WaitExit(std::chrono::milliseconds bound) {
  // The cached status stops a second waitpid on a pid that has already been reaped.
  if (status_) return status_;
  auto deadline = std::chrono::steady_clock::now() + bound;
  for (;;) {
    int st = 0;
    pid_t r = ::waitpid(pid_, &st, WNOHANG);
    if (r == pid_) {
      ExitStatus s;
      s.exited = WIFEXITED(st);
      s.code = s.exited ? WEXITSTATUS(st) : WTERMSIG(st);
      status_ = s;
      return status_;
    }
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(5ms);
  }
}

bool ProgramRun::WaitOutputEnd(std::chrono::milliseconds bound) const {
  auto deadline = std::chrono::steady_clock::now() + bound;
  // The second wait gets only what remains of the single bound.
  return out_.WaitClosed(bound) &&
         err_.WaitClosed(std::chrono::duration_cast<std::chrono::milliseconds>(
             deadline - std::chrono::steady_clock::now()));
}

std::vector<pid_t> ProgramRun::Children() const {
  std::vector<pid_t> kids;
  std::error_code ec;
  // Linux lists each thread's direct children in /proc/<pid>/task/<tid>/children; through ec, a
  // missing directory gives an empty list.
  auto tasks = std::filesystem::path("/proc") / std::to_string(pid_) / "task";
  for (const auto& task : std::filesystem::directory_iterator(tasks, ec)) {
    std::ifstream in(task.path() / "children");
    for (pid_t kid; in >> kid;) kids.push_back(kid);
  }
  return kids;
}

bool WaitUntil(const std::function<bool()>& done, std::chrono::milliseconds bound) {
  auto deadline = std::chrono::steady_clock::now() + bound;
  // done is checked at least once, so a zero bound still succeeds if the condition already holds.
  while (!done()) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

}  // namespace e2e
