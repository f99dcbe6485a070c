#pragma once
// Descriptors the platform layer opens for itself.

#include <fcntl.h>
#include <unistd.h>

namespace platform::posix {

// Moves a new descriptor above the standard ones, closing the original; -1
// (errno set) when it cannot. A program started with a standard stream
// closed would otherwise get its own pipe there, and write its console lines
// into it; and a child's dup2 onto 0 would meet a descriptor that already is
// 0 (dup2 of a descriptor onto itself leaves its close-on-exec flag set).
inline int AboveStdio(int fd) {
  if (fd > STDERR_FILENO) return fd;
  int moved = ::fcntl(fd, F_DUPFD_CLOEXEC, STDERR_FILENO + 1);
  ::close(fd);
  return moved;
}

}  // namespace platform::posix
