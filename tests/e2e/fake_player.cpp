// A stand-in for mplayer in the end-to-end tests, copied next to the
// program as "mplayer" (or "mplayer.exe"), so that the program's lookup in
// its current directory finds it.
//
// In its current directory it writes:
//   player-argv0.txt  the name it was started under
//   player-args.txt   its arguments, one per line
//   player-stdin.bin  everything it reads on standard input, flushed as it
//                     comes, so that a test can wait for the file to grow
//   player-exit.txt   last, when it ends: "end of input" or "limit"
// and it ends at the end of its input.
//
// FAKE_PLAYER_EXIT_AFTER=N makes it end after N bytes of input instead,
// without reading further: a player that goes away while video flows.
//
// FAKE_PLAYER_STALL_AFTER=N makes it stop reading after N bytes of input,
// without exiting: a player that hangs. It then writes player-stalled.txt
// and looks every 50 ms for a file named "resume" in its current directory;
// once that appears it reads on as before.
//
// Standard C++ but for the low-level read of standard input and the pause
// of a stall, so that the same source builds for Linux and Windows.

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#ifdef _WIN32
#include <fcntl.h>
#include <io.h>
#include <windows.h>
#else
#include <time.h>
#include <unistd.h>
#endif

namespace {

// Each file appears whole, by a rename, so a test that sees it can read it.
bool WriteText(const std::string& path, const std::string& text) {
  std::string part = path + ".part";
  {
    std::ofstream out(part, std::ios::binary | std::ios::trunc);
    out << text;
    if (!out.flush()) return false;
  }
  return std::rename(part.c_str(), path.c_str()) == 0;
}

long long ReadStdin(char* buf, unsigned size) {
#ifdef _WIN32
  return _read(0, buf, size);
#else
  return static_cast<long long>(::read(0, buf, size));
#endif
}

void Pause50ms() {
#ifdef _WIN32
  ::Sleep(50);
#else
  timespec t{0, 50 * 1000 * 1000};
  while (::nanosleep(&t, &t) != 0) {
  }
#endif
}

bool Exists(const char* path) {
  std::FILE* f = std::fopen(path, "rb");
  if (f == nullptr) return false;
  std::fclose(f);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
#ifdef _WIN32
  // Video bytes, not text: no CR/LF translation and no stop at a 0x1A byte.
  _setmode(_fileno(stdin), _O_BINARY);
#endif
  std::string args;
  for (int i = 1; i < argc; ++i) {
    args += argv[i];
    args += '\n';
  }
  // The input file exists (empty) before the argument files, so a test that
  // sees the arguments can at once watch the input grow.
  std::FILE* out = std::fopen("player-stdin.bin", "wb");
  if (out == nullptr) return 3;
  if (!WriteText("player-argv0.txt", argc > 0 ? std::string(argv[0]) + "\n" : "") ||
      !WriteText("player-args.txt", args)) {
    return 4;
  }

  long long left = -1;  // no limit
  if (const char* limit = std::getenv("FAKE_PLAYER_EXIT_AFTER")) {
    left = std::atoll(limit);
    if (left < 0) left = 0;
  }

  long long untilStall = -1;  // no stall
  if (const char* stall = std::getenv("FAKE_PLAYER_STALL_AFTER")) {
    untilStall = std::atoll(stall);
    if (untilStall < 0) untilStall = 0;
  }

  static char buf[65536];
  while (left != 0) {
    if (untilStall == 0) {
      // Everything read so far is in the file already; the marker tells a
      // test that the input file now stays as it is until the resume.
      if (!WriteText("player-stalled.txt", "stalled\n")) return 7;
      while (!Exists("resume")) Pause50ms();
      untilStall = -1;
    }
    unsigned want = sizeof buf;
    if (left > 0 && left < static_cast<long long>(want)) want = static_cast<unsigned>(left);
    if (untilStall > 0 && untilStall < static_cast<long long>(want)) {
      want = static_cast<unsigned>(untilStall);
    }
    // A low-level read returns what the pipe holds now, without waiting for
    // a whole buffer, so each datagram's bytes reach the file as they come.
    auto n = ReadStdin(buf, want);
    if (n <= 0) break;  // end of input (or a broken pipe: the same to us)
    auto got = static_cast<std::size_t>(n);
    if (std::fwrite(buf, 1, got, out) != got || std::fflush(out) != 0) return 5;
    if (left > 0) left -= static_cast<long long>(got);
    if (untilStall > 0) untilStall -= static_cast<long long>(got);
  }
  std::fclose(out);
  // Last of all, so that a test that sees it knows the input file is final.
  return WriteText("player-exit.txt", left == 0 ? "limit\n" : "end of input\n") ? 0 : 6;
}
