// Drives the interrupt trap for win32_interrupt_test.sh, which sends it
// Ctrl-C (under Wine: SIGINT to the process, delivered as CTRL_C_EVENT).
//
//   early: the early exit only; says "ready" and waits. An interrupt must
//          end it with status 2 before it says anything more.
//   armed: arms the trap, says "armed" and waits for the interrupt, then
//          says "woken", waits for a line on its input, says "still here"
//          and waits for another line: the next interrupt must end it with
//          status 2 before it says anything more. Around the trap's own
//          handler sit two of this helper's: one that runs before it and
//          says "interrupt <n>" for each interrupt, and one that runs only
//          if the trap passes an interrupt on, and says "passed on". The
//          system runs the handlers of one interrupt one after the other,
//          newest first.
//   steps STEP...: the events that Wine cannot deliver from outside
//          (Ctrl-Break, the console window's close), raised here the way
//          the system delivers any console event: its control routine on a
//          new thread of the process. One line for each step once it is
//          done: "armed" (arm), "raised <event>" (break, close: after the
//          handlers have returned) or "woken" (wait: WaitForInterrupt has
//          returned); then "end", and status 0. The same two handlers sit
//          around the trap's, and say "event <event>" and
//          "passed on <event>".

#include <windows.h>

#include <atomic>
#include <iostream>
#include <string>

#include "platform/console.h"
#include "platform/interrupt.h"

namespace {

std::atomic<int> interrupts{0};

std::string EventName(DWORD event) {
  switch (event) {
    case CTRL_C_EVENT: return "c";
    case CTRL_BREAK_EVENT: return "break";
    case CTRL_CLOSE_EVENT: return "close";
    default: return std::to_string(event);
  }
}

BOOL WINAPI SayInterrupt(DWORD event) {
  if (event == CTRL_C_EVENT || event == CTRL_BREAK_EVENT) {
    platform::SystemConsole().Out("interrupt " + std::to_string(++interrupts));
  }
  return FALSE;  // on to the trap
}

BOOL WINAPI SayPassedOn(DWORD event) {
  if (event != CTRL_C_EVENT && event != CTRL_BREAK_EVENT) return FALSE;
  platform::SystemConsole().Out("passed on");
  return TRUE;  // keep the process, so that the script sees the line
}

BOOL WINAPI SayEvent(DWORD event) {
  platform::SystemConsole().Out("event " + EventName(event));
  return FALSE;  // on to the trap
}

BOOL WINAPI SayEventPassedOn(DWORD event) {
  platform::SystemConsole().Out("passed on " + EventName(event));
  return TRUE;  // in place of the system's default, which would end the process
}

// The console's delivery of `event`: the system starts the control routine
// that kernel32 exports on a thread of the process, and that routine runs
// the handlers. Waits until they have returned.
bool Raise(DWORD event) {
  FARPROC found = GetProcAddress(GetModuleHandleW(L"kernel32.dll"), "CtrlRoutine");
  if (found == nullptr) return false;
  // By way of void (*)(), the one function type that converts to any other
  // without a warning.
  auto routine = reinterpret_cast<LPTHREAD_START_ROUTINE>(reinterpret_cast<void (*)()>(found));
  HANDLE thread = CreateThread(nullptr, 0, routine,
                               reinterpret_cast<void*>(static_cast<ULONG_PTR>(event)), 0, nullptr);
  if (thread == nullptr) return false;
  WaitForSingleObject(thread, INFINITE);
  CloseHandle(thread);
  return true;
}

int Steps(int count, char** steps) {
  platform::Console& console = platform::SystemConsole();
  SetConsoleCtrlHandler(SayEventPassedOn, TRUE);
  platform::InstallEarlyInterruptExit();
  SetConsoleCtrlHandler(SayEvent, TRUE);
  for (int i = 0; i < count; ++i) {
    std::string step = steps[i];
    if (step == "arm") {
      platform::ArmInterruptTrap();
      console.Out("armed");
    } else if (step == "wait") {
      platform::WaitForInterrupt();
      console.Out("woken");
    } else if (step == "break" || step == "close") {
      if (!Raise(step == "break" ? CTRL_BREAK_EVENT : CTRL_CLOSE_EVENT)) {
        console.Err("cannot start the console's control routine");
        return 65;
      }
      console.Out("raised " + step);
    } else {
      console.Err("unknown step " + step);
      return 64;
    }
  }
  console.Out("end");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string mode = argc > 1 ? argv[1] : "";
  platform::Console& console = platform::SystemConsole();
  if (mode == "early") {
    platform::InstallEarlyInterruptExit();
    console.Out("ready");
    platform::WaitForInterrupt();  // never woken before the trap is armed
    console.Out("woken before the trap was armed");
    platform::ExitProcessNow(1);
  }
  if (mode == "armed") {
    SetConsoleCtrlHandler(SayPassedOn, TRUE);
    platform::InstallEarlyInterruptExit();
    platform::ArmInterruptTrap();
    SetConsoleCtrlHandler(SayInterrupt, TRUE);
    console.Out("armed");
    platform::WaitForInterrupt();
    console.Out("woken");
    std::string line;
    std::getline(std::cin, line);
    platform::WaitForInterrupt();  // already came: returns at once
    console.Out("still here");
    std::getline(std::cin, line);  // the next interrupt ends the process here
    console.Out("outlived the second interrupt");
    platform::ExitProcessNow(0);
  }
  if (mode == "steps") platform::ExitProcessNow(Steps(argc - 2, argv + 2));
  console.Err("usage: win32_interrupt_helper early|armed|steps STEP...");
  return 64;
}
