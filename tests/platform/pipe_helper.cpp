// A stand-in for the player in the process tests.
//
//   pipe_helper [--exit] [ARG...]
//
// Writes <prefix>.info, where <prefix> comes from the environment variable
// DRONE_PIPE_HELPER_OUT: its process id, working directory and arguments
// and, on POSIX, whether standard output and error are the null device and
// which other descriptors it inherited. Then copies its standard input to
// <prefix>.data until the end of input; with --exit it ends at once
// instead, without reading. Each file appears whole, by a rename, so that
// the test can wait for it to exist.

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <process.h>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

namespace {

bool WriteWhole(const std::string& path, const std::string& content) {
  std::string part = path + ".part";
  {
    std::ofstream out(part, std::ios::binary);
    out << content;
    if (!out.flush()) return false;
  }
  std::error_code ec;
  std::filesystem::rename(part, path, ec);
  return !ec;
}

#ifndef _WIN32
bool IsNullDevice(int fd) {
  struct stat st {};
  struct stat null {};
  return ::fstat(fd, &st) == 0 && ::stat("/dev/null", &null) == 0 &&
         S_ISCHR(st.st_mode) && st.st_rdev == null.st_rdev;
}
#endif

}  // namespace

int main(int argc, char** argv) {
  const char* prefix = std::getenv("DRONE_PIPE_HELPER_OUT");
  if (prefix == nullptr) return 3;

  std::ostringstream info;
#ifdef _WIN32
  info << "pid " << _getpid() << "\n";
#else
  // Looked at first, before this program opens anything of its own.
  std::string fds;
  for (int fd = 3; fd < 1024; ++fd) {
    if (::fcntl(fd, F_GETFD) != -1) fds += " " + std::to_string(fd);
  }
  info << "pid " << ::getpid() << "\n";
  info << "stdio " << (IsNullDevice(1) && IsNullDevice(2) ? "null" : "other")
       << "\n";
  info << "fds" << fds << "\n";
#endif
  info << "cwd " << std::filesystem::current_path().string() << "\n";
  for (int i = 0; i < argc; ++i) info << "arg " << argv[i] << "\n";
  if (!WriteWhole(std::string(prefix) + ".info", info.str())) return 4;

  bool exitAtOnce = argc > 1 && std::string(argv[1]) == "--exit";
  if (exitAtOnce) return 0;

#ifdef _WIN32
  _setmode(_fileno(stdin), _O_BINARY);
#endif
  std::string data;
  char buf[65536];
  for (;;) {
    std::size_t n = std::fread(buf, 1, sizeof buf, stdin);
    data.append(buf, n);
    if (n < sizeof buf) break;
  }
  return WriteWhole(std::string(prefix) + ".data", data) ? 0 : 4;
}
