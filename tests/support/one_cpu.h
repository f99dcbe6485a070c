#pragma once
// Runs a piece of a test on one CPU, as on a machine that has only one.

#include <functional>
#include <thread>

#ifdef __linux__
#include <sched.h>
#endif

namespace support {

// Runs `body` on a thread of its own pinned to the first CPU of the test's
// affinity mask, so that the test's own affinity stays as it is; threads
// that `body` starts inherit the pin. False, and `body` not run, where the
// platform cannot pin a thread.
inline bool RunOnOneCpu(const std::function<void()>& body) {
#ifdef __linux__
  bool pinned = false;
  std::thread([&] {
    cpu_set_t mask;
    CPU_ZERO(&mask);
    if (::sched_getaffinity(0, sizeof mask, &mask) != 0) return;
    std::size_t first = 0;
    while (!CPU_ISSET(first, &mask)) ++first;
    cpu_set_t one;
    CPU_ZERO(&one);
    CPU_SET(first, &one);
    if (::sched_setaffinity(0, sizeof one, &one) != 0) return;
    pinned = true;
    body();
  }).join();
  return pinned;
#else
  (void)body;
  return false;
#endif
}

}  // namespace support
