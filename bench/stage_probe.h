#pragma once
// The file the stage probe (stage_probe.cpp) fills in a relay, and that
// relay_bench reads after the relay has ended.

#include <atomic>
#include <cstdint>

namespace bench {

inline constexpr std::uint32_t kStageReceived = 1;  // recvfrom() returned it
inline constexpr std::uint32_t kStageWritten = 2;   // write() of its payload: entry, return

struct StageEntry {
  std::uint32_t kind;
  std::uint32_t phase;
  std::uint32_t seq;
  std::uint32_t tid;
  std::int64_t t0;
  std::int64_t t1;
};

inline constexpr std::uint64_t kStageCapacity = std::uint64_t{1} << 20;

struct StageFile {
  std::atomic<std::uint64_t> count;  // entries claimed (may pass the capacity)
  std::uint64_t pad;
  StageEntry entries[kStageCapacity];
};

static_assert(std::atomic<std::uint64_t>::is_always_lock_free);

}  // namespace bench
