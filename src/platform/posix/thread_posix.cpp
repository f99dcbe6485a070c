// Thread names on Linux: at most 15 bytes; pthread_setname_np refuses a
// longer one outright, so the role is cut to fit.

#include <pthread.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <string_view>

#include "platform/thread.h"

namespace platform {

void NameThisThread(std::string_view role) {
  constexpr std::size_t kMaxName = 15;
  std::string name(role.substr(0, kMaxName));
  ::pthread_setname_np(::pthread_self(), name.c_str());
}

int AvailableCpuCount() {
#ifdef __linux__
  cpu_set_t mask;
  CPU_ZERO(&mask);
  if (::sched_getaffinity(0, sizeof mask, &mask) == 0) return std::max(CPU_COUNT(&mask), 1);
#endif
  return static_cast<int>(std::max(::sysconf(_SC_NPROCESSORS_ONLN), 1L));
}

int CurrentCpu() {
#ifdef __linux__
  return ::sched_getcpu();
#else
  return -1;
#endif
}

void YieldCpu() { (void)::sched_yield(); }

}  // namespace platform
