// The console on Windows. Each line goes out in one WriteFile on the
// standard handle, under the lock of its stream, so that lines of two
// threads never mix and the order between the streams is the order of
// writing. Nothing is buffered in the process.

#include <windows.h>

#include <mutex>
#include <string>
#include <string_view>

#include "platform/console.h"

namespace platform {
namespace {

class WindowsConsole final : public Console {
 public:
  void Out(std::string_view line) override { WriteLine(STD_OUTPUT_HANDLE, outMutex_, line); }
  void Err(std::string_view line) override { WriteLine(STD_ERROR_HANDLE, errMutex_, line); }

 private:
  static void WriteLine(DWORD which, std::mutex& mu, std::string_view line) {
    std::string text;
    text.reserve(line.size() + 1);
    text.append(line);
    text.push_back('\n');
    std::lock_guard<std::mutex> lock(mu);
    HANDLE handle = GetStdHandle(which);
    if (handle == nullptr || handle == INVALID_HANDLE_VALUE) return;  // no such stream
    const char* next = text.data();
    std::size_t left = text.size();
    // One call takes the whole line on a console, a pipe or a file; the loop
    // only guards against a short write, and gives up on a failed one (a
    // console line has nowhere to report its own failure).
    while (left > 0) {
      DWORD chunk = left > 0x10000000 ? 0x10000000 : static_cast<DWORD>(left);
      DWORD written = 0;
      if (!WriteFile(handle, next, chunk, &written, nullptr) || written == 0) return;
      next += written;
      left -= written;
    }
  }

  // Each held over whole writes to its stream.
  std::mutex outMutex_;
  std::mutex errMutex_;
};

}  // namespace

Console& SystemConsole() {
  // Never destroyed: threads that are never joined may print while the
  // process ends.
  static WindowsConsole* console = new WindowsConsole();
  return *console;
}

}  // namespace platform
