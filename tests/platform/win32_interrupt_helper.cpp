// Drives the interrupt trap for win32_interrupt_test.sh, which sends it
// Ctrl-C (under Wine: SIGINT to the process, delivered as CTRL_C_EVENT).
//
//   early: the early exit only; says "ready" and waits. An interrupt must
//          end it with status 2 before it says anything more.
//   armed: arms the trap, says "armed" and waits for the interrupt, then
//          says "woken", waits for a line on its input, says "still here"
//          and ends with status 0. Around the trap's own handler sit two of
//          this helper's: one that runs before it and says "interrupt <n>"
//          for each interrupt, and one that runs only if the trap passes an
//          interrupt on, and says "passed on". The system runs the handlers
//          of one interrupt one after the other, newest first.

#include <windows.h>

#include <atomic>
#include <iostream>
#include <string>

#include "platform/console.h"
#include "platform/interrupt.h"

namespace {

std::atomic<int> interrupts{0};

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
    platform::ExitProcessNow(0);
  }
  console.Err("usage: win32_interrupt_helper early|armed");
  return 64;
}
