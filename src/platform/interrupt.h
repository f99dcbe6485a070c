#pragma once
// The user's interrupt: Ctrl-C (SIGINT) everywhere, and Ctrl-Break as well on
// Windows consoles.

namespace platform {

// Called first in main: from now until ArmInterruptTrap, an interrupt ends
// the process at once with exit status 2. Also ignores SIGPIPE where the
// platform has it, so that a write to a player that has gone fails with an
// error instead of ending the process.
void InstallEarlyInterruptExit();

// From now on the first interrupt wakes WaitForInterrupt. Every later one
// ends the process at once with exit status 2, without waiting for anything:
// the user's way out when the stop that the first one began cannot finish
// (its record held in a write to a stream that nobody reads, say). On
// Windows, closing the console window is left to the system's default (the
// process ends at once) until the first interrupt, and after it ends the
// process with status 2 like a later interrupt.
void ArmInterruptTrap();

// Blocks until the first interrupt after ArmInterruptTrap (returns at once
// if it has already come).
void WaitForInterrupt();

// Ends the process with `status` without running static destructors, so
// that threads which are never joined cannot race them. Console output is
// unbuffered, so nothing is lost.
[[noreturn]] void ExitProcessNow(int status);

}  // namespace platform
