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

// For tests: stands in for a system whose thread starts are slow or refused.
// While set, `hook` runs on the starting thread before each start; when it
// returns true the start fails as the system's would at its thread limit.
// An empty function takes it away.
void SetThreadStartHook(std::function<bool(std::string_view role)> hook);

// For a thread that another one wakes just before that one goes back to
// wait itself: once woken, the calling thread no longer pushes its waker off
// the CPU, it runs when the waker has gone to wait (or on a free CPU). On
// Linux this is the batch scheduling class (an unprivileged change that
// keeps the thread's nice value); elsewhere it does nothing.
void LetWakerFinishFirst();

// For a thread that hands each piece of work to another one and goes
// straight back to its own wait: it gives way to the thread it wakes. On one
// CPU, the time the waker spends after the wake then counts against it, so
// that when the woken thread wakes a third in turn (the player, by writing
// to its pipe), the scheduler still sees the woken thread as owed the CPU
// and lets it finish and go back to its wait first, instead of pushing it
// off the CPU in mid-call. On Linux this raises the thread's nice value by
// 5 (at most to 19): an unprivileged change, to this thread alone, which
// threads and processes it starts later inherit. Elsewhere it does nothing.
void GiveWayToWokenThreads();

}  // namespace platform
