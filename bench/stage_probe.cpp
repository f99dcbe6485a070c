// A probe for the benchmark's diagnostic rounds (relay_bench --stages),
// loaded into a relay with LD_PRELOAD. It wraps recvfrom() and write(): when
// recvfrom() returns one of the benchmark's datagrams, or write() is handed
// one of its payloads, it notes the phase, the sequence number, the thread
// and CLOCK_MONOTONIC (for write, at entry and at return) in a file mapped
// shared (BENCH_STAGE_FILE), so that nothing is lost however the process
// ends. It then takes itself out of the environment, so that the player the
// relay starts runs without it.

#include <dlfcn.h>
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>

#include "frame.h"
#include "stage_probe.h"

namespace {

bench::StageFile* file = nullptr;

using RecvFrom = ssize_t (*)(int, void*, size_t, int, sockaddr*, socklen_t*);
using Write = ssize_t (*)(int, const void*, size_t);

RecvFrom realRecvFrom() {
  static RecvFrom f = reinterpret_cast<RecvFrom>(::dlsym(RTLD_NEXT, "recvfrom"));
  return f;
}

Write realWrite() {
  static Write f = reinterpret_cast<Write>(::dlsym(RTLD_NEXT, "write"));
  return f;
}

std::uint32_t ThreadId() {
  thread_local std::uint32_t tid = static_cast<std::uint32_t>(::syscall(SYS_gettid));
  return tid;
}

// The payload's phase and sequence number, when `p` holds one.
bool Parse(const void* p, std::size_t size, std::uint32_t& phase, std::uint32_t& seq) {
  if (size < bench::kPayloadSize) return false;
  const auto* b = static_cast<const std::uint8_t*>(p);
  if (bench::Get<std::uint32_t>(b + bench::kMagicAt) != bench::kFrameMagic) return false;
  phase = bench::Get<std::uint32_t>(b + bench::kPhaseAt);
  seq = static_cast<std::uint32_t>(bench::Get<std::uint64_t>(b + bench::kSeqAt));
  return true;
}

void Note(std::uint32_t kind, std::uint32_t phase, std::uint32_t seq, std::int64_t t0,
          std::int64_t t1) {
  const std::uint64_t i = file->count.fetch_add(1, std::memory_order_relaxed);
  if (i >= bench::kStageCapacity) return;
  file->entries[i] = {kind, phase, seq, ThreadId(), t0, t1};
}

__attribute__((constructor)) void Init() {
  const char* path = std::getenv("BENCH_STAGE_FILE");
  if (path && *path) {
    int fd = ::open(path, O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    if (fd >= 0 && ::ftruncate(fd, sizeof(bench::StageFile)) == 0) {
      void* m = ::mmap(nullptr, sizeof(bench::StageFile), PROT_READ | PROT_WRITE, MAP_SHARED, fd, 0);
      if (m != MAP_FAILED) file = static_cast<bench::StageFile*>(m);
    }
    if (fd >= 0) ::close(fd);
  }
  ::unsetenv("LD_PRELOAD");
  ::unsetenv("BENCH_STAGE_FILE");
}

}  // namespace

extern "C" ssize_t recvfrom(int fd, void* buf, size_t len, int flags, sockaddr* from,
                            socklen_t* fromLen) {
  ssize_t n = realRecvFrom()(fd, buf, len, flags, from, fromLen);
  std::uint32_t phase, seq;
  if (file && n >= static_cast<ssize_t>(bench::kDatagramSize) &&
      Parse(static_cast<const std::uint8_t*>(buf) + bench::kLeadSize,
            static_cast<std::size_t>(n) - bench::kLeadSize, phase, seq)) {
    const std::int64_t now = bench::MonotonicNs();
    Note(bench::kStageReceived, phase, seq, now, now);
  }
  return n;
}

extern "C" ssize_t write(int fd, const void* buf, size_t count) {
  std::uint32_t phase, seq;
  if (!file || !Parse(buf, count, phase, seq)) return realWrite()(fd, buf, count);
  const std::int64_t t0 = bench::MonotonicNs();
  ssize_t n = realWrite()(fd, buf, count);
  Note(bench::kStageWritten, phase, seq, t0, bench::MonotonicNs());
  return n;
}
