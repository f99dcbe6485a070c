#pragma once
// Threads are plain std::threads; this only names the calling one, so that a
// debugger or `top -H` shows each thread's role.

#include <string_view>

namespace platform {

// Names the calling thread (truncated to what the platform allows).
void NameThisThread(std::string_view role);

}  // namespace platform
