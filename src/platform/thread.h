#pragma once
// Threads of the program: every one is started here, named by its role and
// detached. A start never throws: when the system has no thread to give (a
// process at its thread limit), the caller gets an error and goes on.

#include <functional>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace platform {

// Runs `body` on a new, detached thread named `role`. On failure `body` is
// not run and the error reads `start thread "<role>": <reason>`.
Error StartThread(std::string role, std::function<void()> body);

// Names the calling thread (truncated to what the platform allows).
void NameThisThread(std::string_view role);

// For tests: while `refuse` is set, a start whose role it picks fails as the
// system would at its thread limit. An empty function lifts it.
void SetThreadStartRefusal(std::function<bool(std::string_view role)> refuse);

}  // namespace platform
