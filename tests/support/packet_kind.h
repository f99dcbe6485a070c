#pragma once
// What a datagram from the program to the drone's command port is, by its
// bytes: the one reading of them for the fake drone of the tests, the relay
// benchmark and the soak run. Header-only and without the platform library,
// so that the benchmark's and the soak run's plain tools can use it too.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>

namespace support {

enum class PacketKind { ConnectionRequest, Stick, DateTime, EncoderRate, VideoStart, Other };

inline PacketKind KindOf(std::span<const std::uint8_t> d) {
  constexpr std::string_view kRequest = "conn_req:";
  if (d.size() >= kRequest.size() &&
      std::string_view(reinterpret_cast<const char*>(d.data()), kRequest.size()) == kRequest) {
    return PacketKind::ConnectionRequest;
  }
  if (d.size() < 7 || d[0] != 0xCC || d[6] != 0) return PacketKind::Other;
  // Each command by its message id (bytes 5 and 6), its packet type
  // (byte 4) and its whole size. The bytes are spelled out here, not taken
  // from the program's protocol header, so that a wrong constant there
  // shows as a packet of the wrong kind instead of being read back.
  struct Shape {
    std::uint8_t id;
    std::uint8_t type;
    std::size_t size;
    PacketKind kind;
  };
  constexpr Shape kShapes[] = {
      {0x50, 0x60, 22, PacketKind::Stick},
      {0x46, 0x50, 22, PacketKind::DateTime},
      {0x20, 0x68, 12, PacketKind::EncoderRate},
      {0x25, 0x60, 11, PacketKind::VideoStart},
  };
  for (const Shape& s : kShapes) {
    if (d[5] == s.id && d[4] == s.type && d.size() == s.size) return s.kind;
  }
  return PacketKind::Other;
}

}  // namespace support
