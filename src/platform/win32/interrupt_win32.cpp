// The user's interrupt on Windows: Ctrl-C and Ctrl-Break reach a console
// control handler, which the system runs on a thread of its own.

#include <windows.h>

#include <atomic>
#include <mutex>

#include "platform/interrupt.h"

namespace platform {
namespace {

enum State : int { kEarly, kArmed, kFired };

std::atomic<int> state{kEarly};
HANDLE interrupted = nullptr;  // manual reset; set by the first armed interrupt

BOOL WINAPI OnConsoleControl(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT:
    case CTRL_BREAK_EVENT: {
      int armed = kArmed;
      if (state.compare_exchange_strong(armed, kFired)) {
        SetEvent(interrupted);
        return TRUE;  // handled: the default handler would end the process
      }
      // Before the robot waits there is nothing to stop yet; after the
      // interrupt it waited for, the stop may be stuck (its record in a
      // write to a pipe that nobody empties, say): either way, end here.
      ExitProcessNow(2);
    }
    case CTRL_CLOSE_EVENT:
      // After the first interrupt the stop is under way and may be stuck:
      // the window's close ends the process as a further Ctrl-C does, at
      // once and with status 2, rather than through the default handler's
      // ExitProcess, which would run the static destructors that
      // ExitProcessNow skips while the stop's threads are still about.
      if (state.load() == kFired) ExitProcessNow(2);
      return FALSE;
    default:
      // Closing the window before the stop, logoff, shutdown: the default
      // handler ends the process at once, without the stop.
      return FALSE;
  }
}

void InstallHandler() {
  static std::once_flag once;
  std::call_once(once, [] {
    interrupted = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    SetConsoleCtrlHandler(OnConsoleControl, TRUE);
  });
}

}  // namespace

void InstallEarlyInterruptExit() { InstallHandler(); }

void ArmInterruptTrap() {
  InstallHandler();
  int early = kEarly;
  state.compare_exchange_strong(early, kArmed);
}

void WaitForInterrupt() {
  InstallHandler();
  WaitForSingleObject(interrupted, INFINITE);
}

void ExitProcessNow(int status) {
  // TerminateProcess ends every thread where it stands: no DLL detach, no
  // atexit handlers, no static destructors, and no loader or runtime lock
  // that a dying thread might hold can stall the exit (ExitProcess runs all
  // of those after stopping the other threads).
  TerminateProcess(GetCurrentProcess(), static_cast<UINT>(status));
  ExitProcess(static_cast<UINT>(status));  // not reached
}

}  // namespace platform
