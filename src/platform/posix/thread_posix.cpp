// Thread names on Linux: at most 15 bytes; pthread_setname_np refuses a
// longer one outright, so the role is cut to fit.

#include <pthread.h>
#include <sched.h>

#include <string>
#include <string_view>

#include "platform/thread.h"

namespace platform {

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

}  // namespace platform
