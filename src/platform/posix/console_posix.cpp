// The console on POSIX: each line goes out in one write(2), under the lock of
// its stream, so lines never mix and the two streams keep the order of
// writing when they share a file or terminal.

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <mutex>
#include <string>
#include <string_view>

#include "platform/console.h"

namespace platform {
namespace {

class PosixConsole final : public Console {
 public:
  void Out(std::string_view line) override { WriteLine(STDOUT_FILENO, outMutex_, line); }
  void Err(std::string_view line) override { WriteLine(STDERR_FILENO, errMutex_, line); }

 private:
  static void WriteLine(int fd, std::mutex& mu, std::string_view line) {
    std::string text;
    text.reserve(line.size() + 1);
    text.append(line);
    text += '\n';
    std::lock_guard<std::mutex> lock(mu);
    const char* p = text.data();
    std::size_t left = text.size();
    while (left > 0) {
      ssize_t n = ::write(fd, p, left);
      if (n > 0) {
        p += n;
        left -= static_cast<std::size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        // A stream that someone made non-blocking: wait until it takes more.
        pollfd pfd{fd, POLLOUT, 0};
        ::poll(&pfd, 1, -1);
        continue;
      }
      // The stream is gone (closed, a reader that has left): nothing more
      // can be shown, and the program goes on without its console.
      return;
    }
  }

  // Each held over whole writes to its stream.
  std::mutex outMutex_;
  std::mutex errMutex_;
};

}  // namespace

Console& SystemConsole() {
  // Leaked on purpose: threads that are never joined may print while the
  // process ends, after static destructors would have run.
  static Console* console = new PosixConsole;
  return *console;
}

}  // namespace platform
