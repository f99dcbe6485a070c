#pragma once
// The soak run's video payloads: fixed size, self-describing, so that the
// player can tell a whole payload of ours from a torn or foreign one and
// count what went missing by the numbers alone.

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace soak {

constexpr std::size_t kDatagramSize = 1460;  // as the drone's video comes
constexpr std::size_t kLeadSize = 2;          // not passed on by the program
constexpr std::size_t kPayloadSize = kDatagramSize - kLeadSize;
constexpr std::uint32_t kMagic = 0x4B414F53;  // "SOAK"
constexpr std::uint32_t kTrailerKey = 0x3CA55AC3u;

inline void PutU32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

inline std::uint32_t GetU32(const std::uint8_t* p) {
  return static_cast<std::uint32_t>(p[0]) | static_cast<std::uint32_t>(p[1]) << 8 |
         static_cast<std::uint32_t>(p[2]) << 16 | static_cast<std::uint32_t>(p[3]) << 24;
}

inline std::uint8_t BodyByte(std::uint32_t seq, std::size_t i) {
  return static_cast<std::uint8_t>(seq * 131u + i * 7u + (seq >> 8));
}

// Magic, number, a body that depends on both, and the number once more.
inline void FillPayload(std::uint8_t* p, std::uint32_t seq) {
  PutU32(p, kMagic);
  PutU32(p + 4, seq);
  for (std::size_t i = 8; i < kPayloadSize - 4; ++i) p[i] = BodyByte(seq, i);
  PutU32(p + kPayloadSize - 4, seq ^ kTrailerKey);
}

inline bool PayloadIsWhole(const std::uint8_t* p) {
  if (GetU32(p) != kMagic) return false;
  std::uint32_t seq = GetU32(p + 4);
  if (GetU32(p + kPayloadSize - 4) != (seq ^ kTrailerKey)) return false;
  for (std::size_t i = 8; i < kPayloadSize - 4; ++i) {
    if (p[i] != BodyByte(seq, i)) return false;
  }
  return true;
}

}  // namespace soak
