/*
 * Checks the drone's CRC8 and CRC16 three ways: fixed checksums for three inputs, every entry of
 * both 256-entry tables against a per-bit shift-and-xor rule, and the table-driven functions
 * against that same rule run over byte sequences of growing length.
 */
#include "drone/crc.h"

#include <gtest/gtest.h>

#include <string_view>

namespace {

// Views the string's characters as bytes without copying, so the span is valid only while the
// string's data lives.
std::span<const std::uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST(Crc, KnownValues) {
  struct Case {
    std::string_view input;
    std::uint8_t crc8;
    std::uint16_t crc16;
  };
  // The empty input's checksums equal the seeds the bitwise test below starts from.
  for (const Case& c : {Case{"", 0x77, 0x3692}, Case{"abc", 0xD7, 0x865A},
                        Case{"123456789", 0xFB, 0x7109}}) {
    EXPECT_EQ(drone::CalculateCRC8(bytes(c.input)), c.crc8) << c.input;
    EXPECT_EQ(drone::CalculateCRC16(bytes(c.input)), c.crc16) << c.input;
  }
}

// The tables against the bit-by-bit rule, entry by entry.
TEST(Crc, TablesFollowTheReflectedRule) {
  for (unsigned i = 0; i < 256; ++i) {
    unsigned c8 = i, c16 = i;
    for (int bit = 0; bit < 8; ++bit) {
      // Each of the eight steps shifts right and xors in the constant when the dropped low bit was
      // 1; for index 128 the only set bit reaches bit 0 on the eighth step, so its entry is the
      // constant itself, as checked below.
      c8 = (c8 & 1) ? (c8 >> 1) ^ 0x8C : c8 >> 1;
      c16 = (c16 & 1) ? (c16 >> 1) ^ 0x8408 : c16 >> 1;
    }
    EXPECT_EQ(drone::crc8table[i], c8) << i;
    EXPECT_EQ(drone::crc16table[i], c16) << i;
  }
  EXPECT_EQ(drone::crc8table[1], 0x5E);
  EXPECT_EQ(drone::crc8table[128], 0x8C);
  EXPECT_EQ(drone::crc8table[255], 0x35);
  EXPECT_EQ(drone::crc16table[1], 0x1189);
  EXPECT_EQ(drone::crc16table[128], 0x8408);
  EXPECT_EQ(drone::crc16table[255], 0x0F78);
}

// The bitwise form with the same seeds gives the same checksums.
TEST(Crc, TableFormMatchesBitwiseForm) {
  std::vector<std::uint8_t> data;
  // The sequence grows by one byte per pass and both checksums are recomputed from scratch each
  // time, so lengths 1 through 300 are each checked; ASSERT stops at the first mismatch.
  for (int i = 0; i < 300; ++i) {
    data.push_back(static_cast<std::uint8_t>(i * 37 + 11));
    unsigned r8 = 0x77, r16 = 0x3692;
    for (auto b : data) {
      // Each byte enters at the low end, matching the right-shifting step.
      r8 ^= b;
      r16 ^= b;
      for (int bit = 0; bit < 8; ++bit) {
        r8 = (r8 & 1) ? (r8 >> 1) ^ 0x8C : r8 >> 1;
        r16 = (r16 & 1) ? (r16 >> 1) ^ 0x8408 : r16 >> 1;
      }
    }
    ASSERT_EQ(drone::CalculateCRC8(data), r8);
    ASSERT_EQ(drone::CalculateCRC16(data), r16);
  }
}

}  // namespace
