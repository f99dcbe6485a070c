// A stand-in for the player: installed as "mplayer" in the benchmark's
// working directory. It reads its standard input, parses the benchmark's
// self-describing payloads (frame.h), notes the time of the read() that
// completed each one, and at end of input (or on SIGINT, SIGTERM, SIGUSR1)
// writes a report to the file named by BENCH_PLAYER_REPORT (default
// "counting_player.report" in the working directory). It does nothing else,
// so that its own cost is the same whichever relay feeds it.

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "frame.h"

namespace {

std::atomic<bool> stopRequested{false};

void OnStop(int) { stopRequested.store(true); }

bool WriteAll(int fd, const void* data, std::size_t size) {
  const auto* p = static_cast<const std::uint8_t*>(data);
  while (size > 0) {
    ssize_t n = ::write(fd, p, size);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  std::string args;
  for (int i = 1; i < argc; ++i) {
    if (i > 1) args += ' ';
    args += argv[i];
  }
  const char* env = std::getenv("BENCH_PLAYER_REPORT");
  const std::string reportPath = env && *env ? env : "counting_player.report";

  struct sigaction stop{};
  stop.sa_handler = OnStop;
  ::sigemptyset(&stop.sa_mask);
  stop.sa_flags = 0;  // no SA_RESTART: a blocked read() returns EINTR
  ::sigaction(SIGINT, &stop, nullptr);
  ::sigaction(SIGTERM, &stop, nullptr);
  ::sigaction(SIGUSR1, &stop, nullptr);

  std::vector<bench::Record> records;
  records.reserve(std::size_t{1} << 21);
  bench::ReportHeader head{};
  std::memcpy(head.magic, bench::kReportMagic, sizeof head.magic);

  constexpr std::size_t kBufferSize = std::size_t{1} << 20;
  std::vector<std::uint8_t> buffer(kBufferSize);
  std::size_t have = 0;

  while (!stopRequested.load()) {
    ssize_t n = ::read(STDIN_FILENO, buffer.data() + have, kBufferSize - have);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (n == 0) break;  // end of input
    const std::int64_t now = bench::MonotonicNs();
    head.bytes += static_cast<std::uint64_t>(n);
    ++head.reads;
    have += static_cast<std::size_t>(n);

    std::size_t pos = 0;
    while (have - pos >= bench::kPayloadSize) {
      const std::uint8_t* p = buffer.data() + pos;
      if (bench::Get<std::uint32_t>(p + bench::kMagicAt) != bench::kFrameMagic) {
        ++head.badBytes;  // out of step: look for the next magic word
        ++pos;
        continue;
      }
      const auto seq = bench::Get<std::uint64_t>(p + bench::kSeqAt);
      if (bench::Get<std::uint64_t>(p + bench::kTrailerAt) != (seq ^ bench::kTrailerKey)) {
        ++head.badFrames;
      } else {
        records.push_back({bench::Get<std::uint32_t>(p + bench::kPhaseAt),
                           static_cast<std::uint32_t>(seq),
                           bench::Get<std::int64_t>(p + bench::kSendAt), now});
      }
      pos += bench::kPayloadSize;
    }
    if (pos > 0) {
      std::memmove(buffer.data(), buffer.data() + pos, have - pos);
      have -= pos;
    }
  }
  head.tailBytes = have;
  head.frames = records.size();
  head.argvBytes = args.size();

  // Written aside and renamed, so that a reader never sees half a report.
  const std::string partial = reportPath + ".part";
  int fd = ::open(partial.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return 1;
  bool ok = WriteAll(fd, &head, sizeof head) && WriteAll(fd, args.data(), args.size()) &&
            WriteAll(fd, records.data(), records.size() * sizeof(bench::Record));
  ok = (::close(fd) == 0) && ok;
  if (!ok || ::rename(partial.c_str(), reportPath.c_str()) != 0) return 1;
  return 0;
}
