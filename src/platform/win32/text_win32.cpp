/*
 * Converts between the program's UTF-8 and the UTF-16 of the W calls, and turns error codes into
 * message text; each conversion asks for the output length first, then converts into a buffer of
 * exactly that size.
 */
#include "platform/win32/text_win32.h"

#include <climits>

namespace platform::win32 {

std::wstring Utf8ToWide(std::string_view text) {
  // The Win32 calls take an int length, so text beyond INT_MAX, like empty text, gives an empty
  // result.
  if (text.empty() || text.size() > INT_MAX) return {};
  const int length = static_cast<int>(text.size());
  // With a null buffer the call only returns the needed count; the explicit length means no
  // terminator is counted.
  int size = MultiByteToWideChar(CP_UTF8, 0, text.data(), length, nullptr, 0);
  if (size <= 0) return {};
  std::wstring out(static_cast<std::size_t>(size), L'\0');
  MultiByteToWideChar(CP_UTF8, 0, text.data(), length, out.data(), size);
  return out;
}

std::string WideToUtf8(std::wstring_view text) {
  if (text.empty() || text.size() > INT_MAX) return {};
  const int length = static_cast<int>(text.size());
  int size = WideCharToMultiByte(CP_UTF8, 0, text.data(), length, nullptr, 0, nullptr, nullptr);
  if (size <= 0) return {};
  std::string out(static_cast<std::size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text.data(), length, out.data(), size, nullptr, nullptr);
  return out;
}

std::string SystemMessage(DWORD code, FallbackText fallback) {
  wchar_t* buffer = nullptr;
  // FORMAT_MESSAGE_ALLOCATE_BUFFER has the system allocate the text and store its address in
  // `buffer`, hence the cast and the LocalFree below.
  DWORD length = FormatMessageW(
      FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
      nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
  std::string text;
  if (length > 0 && buffer != nullptr) text = WideToUtf8({buffer, length});
  if (buffer != nullptr) LocalFree(buffer);
  // "Access is denied.\r\n" becomes "Access is denied".
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r' || text.back() == ' ' ||
                           text.back() == '.')) {
    text.pop_back();
  }
  // A code with no system text reads, for example, "Windows error 12345" when there is no
  // fallback.
  if (text.empty()) {
    const char* known = fallback != nullptr ? fallback(code) : nullptr;
    text = known != nullptr ? known : "Windows error " + std::to_string(code);
  }
  return text;
}

}  // namespace platform::win32
