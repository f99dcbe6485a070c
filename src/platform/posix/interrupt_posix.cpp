// The user's interrupt on POSIX: SIGINT.
//
// The handler does nothing but async-signal-safe work: it reads and swaps a
// lock-free atomic, and calls _exit or sem_post.

#include <semaphore.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>

#include "platform/interrupt.h"

namespace platform {
namespace {

enum State : int {
  kEarly = 0,  // an interrupt ends the process with status 2
  kArmed = 1,  // the first interrupt wakes WaitForInterrupt
  kFired = 2,  // it has come; the next one ends the process with status 2
};

std::atomic<int> state{kEarly};
static_assert(std::atomic<int>::is_always_lock_free,
              "the signal handler needs a lock-free atomic");

sem_t interrupted;
std::once_flag setupOnce;

void OnInterrupt(int) {
  int expected = kArmed;
  if (state.compare_exchange_strong(expected, kFired)) {
    ::sem_post(&interrupted);
    return;
  }
  // Before the robot waits there is nothing to stop yet; after the
  // interrupt it waited for, the stop may be stuck (its record in a write
  // to a pipe that nobody empties, say): either way, end here.
  ::_exit(2);
}

void Setup() {
  std::call_once(setupOnce, [] {
    ::sem_init(&interrupted, 0, 0);

    struct sigaction ignore{};
    ignore.sa_handler = SIG_IGN;
    ::sigemptyset(&ignore.sa_mask);
    ::sigaction(SIGPIPE, &ignore, nullptr);

    struct sigaction onInt{};
    onInt.sa_handler = OnInterrupt;
    ::sigemptyset(&onInt.sa_mask);
    onInt.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &onInt, nullptr);
  });
}

}  // namespace

void InstallEarlyInterruptExit() { Setup(); }

void ArmInterruptTrap() {
  Setup();
  int expected = kEarly;
  state.compare_exchange_strong(expected, kArmed);
}

void WaitForInterrupt() {
  Setup();
  while (::sem_wait(&interrupted) != 0) {
    // EINTR: some other signal's handler ran; keep waiting.
    if (errno != EINTR) return;
  }
  // Leave the token for the next caller: once the interrupt has come, every
  // wait returns at once.
  ::sem_post(&interrupted);
}

[[noreturn]] void ExitProcessNow(int status) { ::_exit(status); }

}  // namespace platform
