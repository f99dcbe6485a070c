// Starting the player on POSIX: posix_spawn with the pipe's reading end as
// standard input and /dev/null as standard output and error.

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "platform/posix/descriptors.h"
#include "platform/process.h"

extern char** environ;

namespace platform {
namespace {

std::string SysText(int err) { return std::strerror(err); }

bool IsFileNotDir(const std::string& path) {
  struct stat st{};
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

}  // namespace

struct PipeWriter::Impl {
  int fd = -1;
};

PipeWriter::PipeWriter(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

PipeWriter::~PipeWriter() {
  if (impl_ && impl_->fd >= 0) ::close(impl_->fd);
}

Error PipeWriter::Write(std::span<const std::uint8_t> data) {
  if (impl_->fd < 0) return Error("write |1: file already closed");
  const std::uint8_t* p = data.data();
  std::size_t left = data.size();
  // A write of no bytes goes to the system too (which takes it at once).
  do {
    // SIGPIPE is ignored by the program, so a reader that has gone shows as
    // EPIPE here.
    ssize_t n = ::write(impl_->fd, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error("write |1: " + SysText(errno));
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  } while (left > 0);
  return Error();
}

Error PipeWriter::Close() {
  if (impl_->fd < 0) return Error("close |1: file already closed");
  int fd = impl_->fd;
  impl_->fd = -1;
  if (::close(fd) != 0 && errno != EINTR) {
    return Error("close |1: " + SysText(errno));
  }
  return Error();
}

Result<std::string> LookPath(const std::string& name) {
  Result<std::string> out;
  auto notFound = [&] {
    out.err = Error("exec: \"" + name +
                    "\": executable file not found in %PATH%");
    return out;
  };
  if (name.empty()) return notFound();
  if (name.find_first_of("/\\:") != std::string::npos) {
    // A path, not a name: taken as it is, without a search.
    if (!IsFileNotDir(name)) return notFound();
    out.value = name;
    return out;
  }
  if (IsFileNotDir(name)) {
    out.value = "./" + name;
    return out;
  }
  const char* path = std::getenv("PATH");
  if (path == nullptr) return notFound();
  std::string list(path);
  std::size_t start = 0;
  for (;;) {
    std::size_t end = list.find(':', start);
    std::string dir = list.substr(start, end - start);
    std::string candidate;
    if (dir.empty()) {
      candidate = "./" + name;  // an empty entry is the current directory
    } else if (dir.back() == '/') {
      candidate = dir + name;
    } else {
      candidate = dir + "/" + name;
    }
    if (IsFileNotDir(candidate)) {
      out.value = candidate;
      return out;
    }
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return notFound();
}

struct Command::Impl {
  int readFd = -1;
  bool piped = false;
  bool started = false;

  ~Impl() {
    if (readFd >= 0) ::close(readFd);
  }
};

Command::Command(std::string name, std::vector<std::string> args)
    : name_(std::move(name)),
      args_(std::move(args)),
      impl_(std::make_unique<Impl>()) {
  auto found = LookPath(name_);
  path_ = found.err ? std::string() : found.value;
  lookupErr_ = found.err;
}

Command::~Command() = default;

Result<std::shared_ptr<PipeWriter>> Command::StdinPipe() {
  Result<std::shared_ptr<PipeWriter>> out;
  if (impl_->piped) {
    out.err = Error("exec: Stdin already set");
    return out;
  }
  if (impl_->started) {
    out.err = Error("exec: StdinPipe after process started");
    return out;
  }
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) {
    out.err = Error("pipe: " + SysText(errno));
    return out;
  }
  int readFd = posix::AboveStdio(fds[0]);
  int writeFd = posix::AboveStdio(fds[1]);
  if (readFd < 0 || writeFd < 0) {
    int err = errno;
    if (readFd >= 0) ::close(readFd);
    if (writeFd >= 0) ::close(writeFd);
    out.err = Error("pipe: " + SysText(err));
    return out;
  }
  impl_->readFd = readFd;
  impl_->piped = true;
  auto writerImpl = std::make_unique<PipeWriter::Impl>();
  writerImpl->fd = writeFd;
  out.value = std::make_shared<PipeWriter>(std::move(writerImpl));
  return out;
}

Error Command::Start() {
  if (impl_->started) return Error("exec: already started");
  if (lookupErr_) {
    // No child will ever read the pipe: let writes fail instead of block.
    if (impl_->readFd >= 0) ::close(impl_->readFd);
    impl_->readFd = -1;
    return lookupErr_;
  }

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawnattr_init(&attr);

  if (impl_->readFd >= 0) {
    ::posix_spawn_file_actions_adddup2(&actions, impl_->readFd, STDIN_FILENO);
  } else {
    ::posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null",
                                       O_RDONLY, 0);
  }
  ::posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null",
                                     O_WRONLY, 0);
  ::posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
#if defined(__GLIBC__) && (__GLIBC__ > 2 || __GLIBC_MINOR__ >= 34)
  // Our own descriptors are all close-on-exec; this also keeps out any that
  // a library opened without the flag.
  ::posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);
#endif

  // The program ignores SIGPIPE, and an ignored signal stays ignored across
  // exec: give the player the default, as it would have from a shell. Also
  // an empty signal mask, whatever the starting thread blocks.
  sigset_t defaults;
  ::sigemptyset(&defaults);
  ::sigaddset(&defaults, SIGPIPE);
  ::posix_spawnattr_setsigdefault(&attr, &defaults);
  sigset_t none;
  ::sigemptyset(&none);
  ::posix_spawnattr_setsigmask(&attr, &none);
  ::posix_spawnattr_setflags(
      &attr, static_cast<short>(POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK));

  // The command line carries the bare name, as a shell would give it.
  std::vector<char*> argv;
  argv.reserve(args_.size() + 2);
  argv.push_back(name_.data());
  for (auto& arg : args_) argv.push_back(arg.data());
  argv.push_back(nullptr);

  pid_t pid = 0;
  int rc = ::posix_spawn(&pid, path_.c_str(), &actions, &attr, argv.data(),
                         environ);
  ::posix_spawn_file_actions_destroy(&actions);
  ::posix_spawnattr_destroy(&attr);

  // Whatever the outcome, this side no longer needs the reading end; with
  // it closed, a write after the child has gone fails instead of blocking.
  if (impl_->readFd >= 0) ::close(impl_->readFd);
  impl_->readFd = -1;
  if (rc != 0) return Error("fork/exec " + path_ + ": " + SysText(rc));
  // The child is not waited for: it stays until the program ends.
  impl_->started = true;
  return Error();
}

}  // namespace platform
