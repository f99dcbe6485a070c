#pragma once
// Threads of the program: every one is started here, named by its role and
// detached. A start never throws: when the system has no thread to give (a
// process at its thread limit), the caller gets an error and goes on. None
// of them changes its scheduling: each runs as the program was started.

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

// For tests: stands in for a system whose thread starts are slow or refused.
// While set, `hook` runs on the starting thread before each start; when it
// returns true the start fails as the system's would at its thread limit.
// An empty function takes it away.
void SetThreadStartHook(std::function<bool(std::string_view role)> hook);

// How many CPUs the calling thread may run on: those online and in its
// affinity mask (at least 1).
int AvailableCpuCount();

// The CPU the calling thread runs on at this moment, or -1 where the
// platform cannot tell.
int CurrentCpu();

// Offers the rest of the calling thread's turn on its CPU to another thread
// that is ready to run there; returns at once when there is none. It changes
// nothing of the thread's scheduling.
void YieldCpu();

}  // namespace platform
