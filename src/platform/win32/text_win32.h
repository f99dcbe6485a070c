#pragma once
// Text at the Win32 boundary: the program's strings are UTF-8, the W calls
// take and give UTF-16, and error codes read as the system's own messages.
// Shared by the Windows side of the platform only.

#include <windows.h>

#include <string>
#include <string_view>

namespace platform::win32 {

// Both give an empty string for an empty or unconvertible text.
std::wstring Utf8ToWide(std::string_view text);
std::string WideToUtf8(std::wstring_view text);

// The system's text for a Win32 (or Winsock) error code, without the
// trailing line break and full stop that FormatMessage adds, so that it
// reads like the POSIX side's strerror texts. For a code the system has no
// text for, `fallback`'s text if it knows one, else "Windows error <code>".
using FallbackText = const char* (*)(DWORD code);
std::string SystemMessage(DWORD code, FallbackText fallback = nullptr);

}  // namespace platform::win32
