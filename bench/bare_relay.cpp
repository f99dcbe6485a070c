// The bare relay the program is measured against: the least that does the
// same job. It starts "./mplayer -fps 25 -" with a pipe to its standard
// input (standard output and error to /dev/null), binds UDP port 6038 on all
// addresses, prints "ready", and then, on one thread, for ever: reads one
// datagram into a 2048-byte buffer, drops it unless it comes from
// 192.168.10.1, and writes the bytes after the first two to the pipe in one
// write. SIGINT or SIGTERM ends it (default action); the pipe closes with it.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>

extern char** environ;

namespace {

constexpr std::uint16_t kVideoPort = 6038;
constexpr std::size_t kLeadSize = 2;

int Fail(const char* what) {
  std::fprintf(stderr, "bare_relay: %s: %s\n", what, std::strerror(errno));
  return 1;
}

}  // namespace

int main() {
  struct sigaction ignore{};
  ignore.sa_handler = SIG_IGN;
  ::sigemptyset(&ignore.sa_mask);
  ::sigaction(SIGPIPE, &ignore, nullptr);

  int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Fail("socket");
  sockaddr_in local{};
  local.sin_family = AF_INET;
  local.sin_port = htons(kVideoPort);
  local.sin_addr.s_addr = htonl(INADDR_ANY);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&local), sizeof local) != 0) {
    return Fail("bind :6038");
  }

  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return Fail("pipe");
  posix_spawn_file_actions_t actions;
  ::posix_spawn_file_actions_init(&actions);
  ::posix_spawn_file_actions_adddup2(&actions, fds[0], STDIN_FILENO);
  ::posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  ::posix_spawn_file_actions_adddup2(&actions, STDOUT_FILENO, STDERR_FILENO);
  posix_spawnattr_t attr;
  ::posix_spawnattr_init(&attr);
  sigset_t defaults;
  ::sigemptyset(&defaults);
  ::sigaddset(&defaults, SIGPIPE);
  ::posix_spawnattr_setsigdefault(&attr, &defaults);
  ::posix_spawnattr_setflags(&attr, static_cast<short>(POSIX_SPAWN_SETSIGDEF));
  char name[] = "mplayer";
  char fps[] = "-fps";
  char rate[] = "25";
  char dash[] = "-";
  char* args[] = {name, fps, rate, dash, nullptr};
  pid_t player = 0;
  int err = ::posix_spawn(&player, "./mplayer", &actions, &attr, args, environ);
  ::posix_spawn_file_actions_destroy(&actions);
  ::posix_spawnattr_destroy(&attr);
  if (err != 0) {
    errno = err;
    return Fail("spawn ./mplayer");
  }
  ::close(fds[0]);
  const int out = fds[1];

  std::printf("ready\n");
  std::fflush(stdout);

  const in_addr_t droneIp = inet_addr("192.168.10.1");
  for (;;) {
    std::uint8_t buf[2048];
    sockaddr_in from{};
    socklen_t len = sizeof from;
    ssize_t n = ::recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail("recvfrom");
    }
    if (from.sin_addr.s_addr != droneIp) continue;
    if (static_cast<std::size_t>(n) < kLeadSize) continue;
    // One write: a payload of at most 2046 bytes is below PIPE_BUF, so a
    // blocking pipe takes it whole.
    if (::write(out, buf + kLeadSize, static_cast<std::size_t>(n) - kLeadSize) < 0) {
      std::fprintf(stderr, "bare_relay: write: %s\n", std::strerror(errno));
    }
  }
}
