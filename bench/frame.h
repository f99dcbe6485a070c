#pragma once
// The benchmark's video datagrams and the counting player's report.
//
// A datagram is 1460 bytes: 2 leading bytes (which the relay drops) and a
// 1458-byte payload. Payloads reach the player back to back in one pipe, so
// each one describes itself: a magic word, the phase it belongs to, its
// sequence number within the phase, the sender's CLOCK_MONOTONIC time just
// before the send, filler, and a trailer derived from the sequence number
// that catches torn or shifted payloads. x86-64 only: fields are stored in
// the machine's (little-endian) order.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <ctime>

namespace bench {

inline constexpr std::size_t kLeadSize = 2;
inline constexpr std::size_t kPayloadSize = 1458;
inline constexpr std::size_t kDatagramSize = kLeadSize + kPayloadSize;

inline constexpr std::uint32_t kFrameMagic = 0x31425644u;  // "DVB1"
inline constexpr std::uint64_t kTrailerKey = 0x9E3779B97F4A7C15ull;

// Offsets inside the payload.
inline constexpr std::size_t kMagicAt = 0;
inline constexpr std::size_t kPhaseAt = 4;
inline constexpr std::size_t kSeqAt = 8;
inline constexpr std::size_t kSendAt = 16;
inline constexpr std::size_t kTrailerAt = kPayloadSize - 8;

// Phases of one round; each has its own sequence numbers from 0.
enum Phase : std::uint32_t {
  kPhaseWarmup = 0,
  kPhaseSlow = 1,       // the drone's rate
  kPhaseFast = 2,       // headroom at a fixed high rate
  kPhaseFlood = 3,      // as fast as the sender can
  kPhaseCount = 4,
};

inline std::int64_t MonotonicNs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<std::int64_t>(ts.tv_sec) * 1000000000LL + ts.tv_nsec;
}

template <class T>
inline void Put(std::uint8_t* at, T value) {
  std::memcpy(at, &value, sizeof value);
}

template <class T>
inline T Get(const std::uint8_t* at) {
  T value;
  std::memcpy(&value, at, sizeof value);
  return value;
}

// What the player keeps of each payload it parses.
struct Record {
  std::uint32_t phase;
  std::uint32_t seq;
  std::int64_t sendNs;
  std::int64_t recvNs;  // player's CLOCK_MONOTONIC right after its read()
};

// The report file: this header, `argvBytes` bytes of the player's command
// line (arguments joined by single blanks), then `frames` Records.
struct ReportHeader {
  char magic[8];  // "CPREPRT1"
  std::uint64_t frames;
  std::uint64_t bytes;      // everything read from standard input
  std::uint64_t reads;      // read() calls that returned data
  std::uint64_t badBytes;   // bytes skipped while looking for a magic word
  std::uint64_t badFrames;  // magic found but trailer wrong
  std::uint64_t tailBytes;  // an incomplete payload left at the end
  std::uint64_t argvBytes;
};

inline constexpr char kReportMagic[8] = {'C', 'P', 'R', 'E', 'P', 'R', 'T', '1'};

}  // namespace bench
