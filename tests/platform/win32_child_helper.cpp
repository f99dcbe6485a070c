// A stand-in child for the Windows-only tests: reads its standard input to
// the end, then writes a report of what it was started with to the file
// named by its first argument (under a temporary name first, so that the
// report appears whole). Plain Win32, no platform library.
//
//   win32_child_helper REPORT [h=HANDLE-VALUE ...] [other args ...]
//
// The report holds one line per argument as CommandLineToArgvW splits the
// command line ("arg <i> <length>:<text>", UTF-8), the types of the three
// standard handles, the number of bytes read and, for each "h=" argument,
// whether that handle value is open in this process.

#include <windows.h>

#include <shellapi.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

std::string Utf8(const wchar_t* text) {
  int size = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  if (size <= 1) return {};
  std::string out(static_cast<std::size_t>(size), '\0');
  WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), size, nullptr, nullptr);
  out.pop_back();  // the terminating NUL
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) return 3;
  std::string input;
  char buf[4096];
  DWORD got = 0;
  HANDLE in = GetStdHandle(STD_INPUT_HANDLE);
  while (ReadFile(in, buf, sizeof buf, &got, nullptr) && got > 0) input.append(buf, got);

  std::string report;
  int wideCount = 0;
  wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &wideCount);
  for (int i = 0; wide != nullptr && i < wideCount; ++i) {
    std::string arg = Utf8(wide[i]);
    report += "arg " + std::to_string(i) + " " + std::to_string(arg.size()) + ":" + arg + "\n";
  }
  if (wide != nullptr) LocalFree(wide);
  report += "stdin " + std::to_string(GetFileType(in)) + "\n";
  report += "stdout " + std::to_string(GetFileType(GetStdHandle(STD_OUTPUT_HANDLE))) + "\n";
  report += "stderr " + std::to_string(GetFileType(GetStdHandle(STD_ERROR_HANDLE))) + "\n";
  report += "bytes " + std::to_string(input.size()) + "\n";
  for (int i = 2; i < argc; ++i) {
    std::string arg = argv[i];
    if (arg.rfind("h=", 0) != 0) continue;
    HANDLE handle = reinterpret_cast<HANDLE>(
        static_cast<std::uintptr_t>(std::strtoull(arg.c_str() + 2, nullptr, 10)));
    DWORD flags = 0;
    report += "handle " + arg.substr(2) +
              (GetHandleInformation(handle, &flags) ? " open\n" : " absent\n");
  }

  std::string path = argv[1];
  std::string temp = path + ".part";
  FILE* out = std::fopen(temp.c_str(), "wb");
  if (out == nullptr) return 4;
  std::fwrite(report.data(), 1, report.size(), out);
  std::fclose(out);
  return MoveFileA(temp.c_str(), path.c_str()) ? 0 : 5;
}
