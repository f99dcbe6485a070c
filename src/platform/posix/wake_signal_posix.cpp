// A WakeSignal through a pipe: one byte per wake, one byte taken per wait.
// The write end does not block, so a Wake never waits; its caller never has
// more wakes outstanding than there are waiters, far below what a pipe holds.

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "platform/internal/counted_wake.h"
#include "platform/posix/descriptors.h"
#include "platform/wake_signal.h"

namespace platform {

struct WakeSignal::Impl {
  // Both set in the constructor and never changed; -1 when there is no pipe
  // and `counted` does the work.
  int readEnd = -1;
  int writeEnd = -1;
  internal::CountedWake counted;
};

WakeSignal::WakeSignal() : impl_(std::make_unique<Impl>()) {
  int ends[2];
  if (::pipe2(ends, O_CLOEXEC) != 0) return;
  const int readEnd = posix::AboveStdio(ends[0]);
  const int writeEnd = posix::AboveStdio(ends[1]);
  const int flags = writeEnd < 0 ? -1 : ::fcntl(writeEnd, F_GETFL);
  if (readEnd < 0 || flags < 0 || ::fcntl(writeEnd, F_SETFL, flags | O_NONBLOCK) != 0) {
    if (readEnd >= 0) ::close(readEnd);
    if (writeEnd >= 0) ::close(writeEnd);
    return;
  }
  impl_->readEnd = readEnd;
  impl_->writeEnd = writeEnd;
}

WakeSignal::~WakeSignal() {
  if (impl_->readEnd < 0) return;
  ::close(impl_->readEnd);
  ::close(impl_->writeEnd);
}

void WakeSignal::Wait() {
  if (impl_->readEnd < 0) return impl_->counted.Wait();
  char byte;
  for (;;) {
    const ssize_t n = ::read(impl_->readEnd, &byte, 1);
    if (n == 1) return;
    // Only an interrupted read is expected here; on anything else the waiter
    // returns rather than hang, and its caller looks at its state again.
    if (n < 0 && errno == EINTR) continue;
    return;
  }
}

void WakeSignal::Wake() {
  if (impl_->writeEnd < 0) return impl_->counted.Wake();
  const char byte = 1;
  while (::write(impl_->writeEnd, &byte, 1) < 0 && errno == EINTR) {
  }
}

}  // namespace platform
