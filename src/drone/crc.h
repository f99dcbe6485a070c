#pragma once
// The two checksums of the drone's packets: a CRC-8 over the start byte and
// the size field, and a CRC-16 over everything before the CRC-16 field. Both
// are reflected CRCs with the drone's own seeds and no final XOR.

#include <array>
#include <cstdint>
#include <span>

namespace drone {

namespace detail {

template <class T, T kReversedPoly>
constexpr std::array<T, 256> makeReflectedTable() {
  std::array<T, 256> table{};
  for (unsigned i = 0; i < 256; ++i) {
    T c = static_cast<T>(i);
    for (int bit = 0; bit < 8; ++bit) {
      c = (c & 1u) ? static_cast<T>((c >> 1) ^ kReversedPoly)
                   : static_cast<T>(c >> 1);
    }
    table[i] = c;
  }
  return table;
}

}  // namespace detail

// x^8 + x^5 + x^4 + 1, bits reversed.
inline constexpr std::array<std::uint8_t, 256> crc8table =
    detail::makeReflectedTable<std::uint8_t, 0x8C>();
// x^16 + x^12 + x^5 + 1, bits reversed.
inline constexpr std::array<std::uint16_t, 256> crc16table =
    detail::makeReflectedTable<std::uint16_t, 0x8408>();

std::uint8_t CalculateCRC8(std::span<const std::uint8_t> pkt);
std::uint16_t CalculateCRC16(std::span<const std::uint8_t> pkt);

}  // namespace drone
