// Thread names on Linux: at most 15 bytes; pthread_setname_np refuses a
// longer one outright, so the role is cut to fit.

#include <pthread.h>
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include <string>
#include <string_view>

#include "platform/thread.h"

namespace platform {
namespace {

// Enough to outweigh, in the scheduler's weighted time, the woken handler's
// run up to its write with a margin of about two on a machine where all of
// them share one CPU (+3 was marginal there).
constexpr int kGiveWayNice = 5;

}  // namespace

void NameThisThread(std::string_view role) {
  constexpr std::size_t kMaxName = 15;
  std::string name(role.substr(0, kMaxName));
  ::pthread_setname_np(::pthread_self(), name.c_str());
}

void LetWakerFinishFirst() {
#ifdef SCHED_BATCH
  sched_param param{};
  param.sched_priority = 0;
  ::pthread_setschedparam(::pthread_self(), SCHED_BATCH, &param);
#endif
}

void GiveWayToWokenThreads() {
#ifdef __linux__
  // Linux keeps a nice value per thread: PRIO_PROCESS with a thread id sets
  // this thread's alone.
  const auto tid = static_cast<id_t>(::gettid());
  errno = 0;
  const int nice = ::getpriority(PRIO_PROCESS, tid);
  if (nice == -1 && errno != 0) return;
  (void)::setpriority(PRIO_PROCESS, tid, std::min(nice + kGiveWayNice, 19));
#endif
}

}  // namespace platform
