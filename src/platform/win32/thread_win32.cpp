// Thread names on Windows: SetThreadDescription, which older systems and
// Wine's kernel32 may lack, so it is looked up at run time; without it the
// thread simply stays unnamed.

#include <windows.h>

#include <string>
#include <string_view>

#include "platform/thread.h"
#include "platform/win32/text_win32.h"

namespace platform {
namespace {

using SetThreadDescriptionFn = HRESULT(WINAPI*)(HANDLE, PCWSTR);

SetThreadDescriptionFn FindSetThreadDescription() {
  for (const wchar_t* module : {L"kernel32.dll", L"kernelbase.dll"}) {
    HMODULE handle = GetModuleHandleW(module);
    if (handle == nullptr) continue;
    FARPROC proc = GetProcAddress(handle, "SetThreadDescription");
    if (proc != nullptr) {
      // GetProcAddress hands every export out as one generic type.
      return reinterpret_cast<SetThreadDescriptionFn>(reinterpret_cast<void*>(proc));
    }
  }
  return nullptr;
}

}  // namespace

void NameThisThread(std::string_view role) {
  static const SetThreadDescriptionFn setDescription = FindSetThreadDescription();
  if (setDescription == nullptr || role.empty()) return;
  // A thread description has no short length limit on Windows.
  const std::wstring wide = win32::Utf8ToWide(role);
  if (wide.empty()) return;
  setDescription(GetCurrentThread(), wide.c_str());
}

int AvailableCpuCount() {
  DWORD_PTR process = 0, system = 0;
  if (GetProcessAffinityMask(GetCurrentProcess(), &process, &system) && process != 0) {
    int n = 0;
    for (; process != 0; process &= process - 1) ++n;
    return n;
  }
  SYSTEM_INFO info;
  GetSystemInfo(&info);
  return info.dwNumberOfProcessors > 0 ? static_cast<int>(info.dwNumberOfProcessors) : 1;
}

int CurrentCpu() { return static_cast<int>(GetCurrentProcessorNumber()); }

void YieldCpu() { (void)SwitchToThread(); }

}  // namespace platform
