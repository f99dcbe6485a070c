#pragma once
// Threads are plain std::threads; this only names the calling one, so that a
// debugger or `top -H` shows each thread's role.

#include <string_view>

namespace platform {

// Names the calling thread (truncated to what the platform allows).
void NameThisThread(std::string_view role);

// For a thread that another one wakes just before that one goes back to
// wait itself: once woken, the calling thread no longer pushes its waker off
// the CPU, it runs when the waker has gone to wait (or on a free CPU). On
// Linux this is the batch scheduling class (an unprivileged change that
// keeps the thread's nice value); elsewhere it does nothing.
void LetWakerFinishFirst();

}  // namespace platform
