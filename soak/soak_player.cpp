// The soak run's player: installed as "mplayer" in the run's working
// directory. It reads its standard input, checks every payload (payload.h)
// and keeps counts, which it writes to player.report four times a second
// and, with "final 1", at the end of its input. Written aside and renamed,
// so that a reader never sees half a report.

#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "payload.h"

namespace {

struct Counts {
  unsigned long long bytes = 0;
  unsigned long long payloads = 0;     // whole payloads of ours
  unsigned long long badBytes = 0;     // skipped while out of step
  unsigned long long backwards = 0;    // a number not above the one before
  unsigned long long gaps = 0;         // numbers skipped between neighbours
  long long first = -1;
  long long last = -1;
};

bool WriteReport(const Counts& c, bool final) {
  std::FILE* f = std::fopen("player.report.part", "w");
  if (f == nullptr) return false;
  std::fprintf(f,
               "bytes %llu\npayloads %llu\nbad_bytes %llu\nbackwards %llu\ngaps %llu\n"
               "first %lld\nlast %lld\nfinal %d\n",
               c.bytes, c.payloads, c.badBytes, c.backwards, c.gaps, c.first, c.last,
               final ? 1 : 0);
  if (std::fclose(f) != 0) return false;
  return std::rename("player.report.part", "player.report") == 0;
}

}  // namespace

int main() {
  Counts c;
  if (!WriteReport(c, false)) return 3;
  std::vector<std::uint8_t> buf(1 << 20);
  std::size_t have = 0;
  auto lastReport = std::chrono::steady_clock::now();
  for (;;) {
    pollfd p{STDIN_FILENO, POLLIN, 0};
    int ready = ::poll(&p, 1, 1000);
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0) {
      WriteReport(c, false);
      continue;
    }
    ssize_t n = ::read(STDIN_FILENO, buf.data() + have, buf.size() - have);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    c.bytes += static_cast<unsigned long long>(n);
    have += static_cast<std::size_t>(n);
    std::size_t pos = 0;
    while (have - pos >= soak::kPayloadSize) {
      const std::uint8_t* at = buf.data() + pos;
      if (!soak::PayloadIsWhole(at)) {
        ++c.badBytes;  // out of step: look for the next whole payload
        ++pos;
        continue;
      }
      long long seq = soak::GetU32(at + 4);
      if (c.first < 0) c.first = seq;
      if (c.last >= 0) {
        if (seq <= c.last) {
          ++c.backwards;
        } else {
          c.gaps += static_cast<unsigned long long>(seq - c.last - 1);
        }
      }
      c.last = seq;
      ++c.payloads;
      pos += soak::kPayloadSize;
    }
    if (pos > 0) {
      std::copy(buf.begin() + static_cast<std::ptrdiff_t>(pos),
                buf.begin() + static_cast<std::ptrdiff_t>(have), buf.begin());
      have -= pos;
    }
    // A fresh report four times a second while data flows.
    auto now = std::chrono::steady_clock::now();
    if (now - lastReport >= std::chrono::milliseconds(250)) {
      WriteReport(c, false);
      lastReport = now;
    }
  }
  c.badBytes += have;  // a last payload cut short
  return WriteReport(c, true) ? 0 : 4;
}
