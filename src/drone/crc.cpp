/*
 * Computes both checksums a byte at a time from the compile-time tables of crc.h, each step
 * indexing the table with the running value's low byte XORed with the input byte.
 */
#include "drone/crc.h"

namespace drone {

// Pinning three entries of each table makes any change to the table builder fail the build.
static_assert(crc8table[1] == 0x5E && crc8table[128] == 0x8C &&
              crc8table[255] == 0x35);
static_assert(crc16table[1] == 0x1189 && crc16table[128] == 0x8408 &&
              crc16table[255] == 0x0F78);

std::uint8_t CalculateCRC8(std::span<const std::uint8_t> pkt) {
  std::uint8_t crc = 0x77;  // the drone's seed
  for (std::uint8_t b : pkt) crc = crc8table[crc ^ b];
  return crc;
}

std::uint16_t CalculateCRC16(std::span<const std::uint8_t> pkt) {
  std::uint16_t crc = 0x3692;  // the drone's seed
  for (std::uint8_t b : pkt) {
    crc = static_cast<std::uint16_t>((crc >> 8) ^ crc16table[(crc ^ b) & 0xFF]);
  }
  return crc;
}

}  // namespace drone
