// Golden bytes of every packet the driver sends.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "drone/crc.h"
#include "drone/driver.h"
#include "support/fixed_clock.h"
#include "support/hex.h"

namespace {

using drone::Bytes;

using support::Hex;
using support::Slice;

// The header is CC, then a 16-bit little-endian size field of (len + 11) << 3, then a CRC-8 of
// those first three bytes, then the type, then cmd little-endian. len 0 gives 11 << 3 = 0x58; len
// 11 gives 22 << 3 = 0xB0.
TEST(Packets, CreatePacketHeaders) {
  struct Case {
    std::int16_t cmd;
    std::uint8_t type;
    std::int16_t len;
    const char* header;
  };
  const Case cases[] = {
      {0x25, 0x60, 0, "CC 58 00 7C 60 25 00"},
      {0x20, 0x68, 1, "CC 60 00 27 68 20 00"},
      {0x50, 0x60, 11, "CC B0 00 7F 60 50 00"},
      {0x46, 0x50, 11, "CC B0 00 7F 50 46 00"},
  };
  auto d = drone::NewDriver("8890");
  for (const Case& c : cases) {
    auto r = d->createPacket(c.cmd, c.type, c.len);
    EXPECT_FALSE(r.err);
    EXPECT_EQ(Hex(r.value), c.header);
  }
}

// Nothing bounds len. 4084 gives 4095 << 3 = 0x7FF8, 4085 gives 0x8000, and 8181 gives 8192 << 3 =
// 65536, which wraps to 0.
TEST(Packets, SizeFieldWrapsUnguarded) {
  struct Case {
    std::int16_t len;
    const char* size;
  };
  auto d = drone::NewDriver("8890");
  for (const Case& c : {Case{4084, "F8 7F"}, Case{4085, "00 80"}, Case{8181, "00 00"}}) {
    auto r = d->createPacket(0x25, 0x60, c.len);
    EXPECT_FALSE(r.err);
    ASSERT_EQ(r.value.size(), 7u);
    EXPECT_EQ(Hex(Slice(r.value, 1, 3)), c.size) << c.len;
    // The CRC-8 byte covers the wrapped bytes.
    EXPECT_EQ(r.value[3], drone::CalculateCRC8({r.value.data(), 3})) << c.len;
  }
}

TEST(Packets, VideoStartAndEncoderRate) {
  // The video start packet is a len-0 header with type 0x60 and cmd 0x25, followed by two zero
  // bytes and two closing bytes.
  EXPECT_EQ(Hex(drone::videoStartPacket()), "CC 58 00 7C 60 25 00 00 00 6C 95");
  struct Case {
    std::int16_t seq;
    drone::VideoBitRate rate;
    const char* bytes;
  };
  // Encoder-rate packets put the sequence number little-endian in bytes 7-8 and the rate in byte
  // 9. Between sequence numbers 1 and 2, only byte 7 and the two closing bytes change.
  const Case cases[] = {
      {1, drone::VideoBitRate3M, "CC 60 00 27 68 20 00 01 00 04 21 C1"},
      {2, drone::VideoBitRate3M, "CC 60 00 27 68 20 00 02 00 04 45 2E"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Hex(drone::encoderRatePacket(c.seq, c.rate)), c.bytes);
  }
  struct RateCase {
    std::int64_t rate;
    std::uint8_t byte;
  };
  // Only the rate's low 8 bits reach byte 9: -1 gives 0xFF and 256 gives 0x00.
  for (const RateCase& c : {RateCase{-1, 0xFF}, RateCase{256, 0x00},
                            RateCase{drone::VideoBitRate4M, 0x05}}) {
    auto pkt = drone::encoderRatePacket(7, static_cast<drone::VideoBitRate>(c.rate));
    EXPECT_EQ(pkt[9], c.byte) << c.rate;
  }
  EXPECT_EQ(Hex(Slice(drone::encoderRatePacket(-32768, drone::VideoBitRate3M), 7, 9)), "00 80");
}

TEST(Packets, StickWorkedExample) {
  EXPECT_EQ(Hex(drone::stickPacket({}, support::WorkedExampleInstant())),
            "CC B0 00 7F 60 50 00 00 00 00 04 20 00 01 08 0E 23 1B 13 F0 79 91");
}

TEST(Packets, StickAxisValues) {
  struct Case {
    float stick;
    std::int16_t axis;
  };
  const float nearMinus659over660 = static_cast<float>(-659.0 / 660.0);
  // Each case fits 1024 + 660 × stick, cut to an integer. 0.5 gives 1354; +0.0015 gives 1024.99,
  // so 1024; -0.0015 gives 1023.01, so 1023. Nothing clamps, so 2.0 gives 2344 and -1.6 gives -32,
  // while NaN and ±1e10 all come out as 0.
  const Case cases[] = {
      {-1.0f, 364}, {-0.5f, 694}, {0.0f, 1024}, {0.5f, 1354}, {1.0f, 1684},
      {0.0015f, 1024}, {-0.0015f, 1023},
      {nearMinus659over660, 365},  // the product rounds to -659.0 in single precision
      {1.5f, 2014}, {2.0f, 2344}, {-1.6f, -32},
      {std::numeric_limits<float>::quiet_NaN(), 0},  // -2^31, low 16 bits 0
      {1.0e10f, 0}, {-1.0e10f, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(drone::stickAxisValue(c.stick), c.axis) << c.stick;
  }
}

TEST(Packets, StickFieldsOnTheWire) {
  struct Case {
    drone::Sticks sticks;
    const char* axisBytes;  // bytes 9-14
  };
  const Case cases[] = {
      {{}, "00 04 20 00 01 08"},
      // ly stands before lx; the throttle's 4 bits sit in the top of byte 14.
      {{1.0f, -1.0f, 0.5f, -0.5f, 1.0f}, "94 66 8B AD 94 4A"},
      // +2.0 gives 2344, sent as its low 11 bits (296 = 0x128).
      {{2.0f, 0, 0, 0, 0}, "28 01 20 00 01 08"},
      // -1.6 gives -32, sent as 2016 (0x7E0).
      {{-1.6f, 0, 0, 0, 0}, "E0 07 20 00 01 08"},
  };
  for (const Case& c : cases) {
    auto pkt = drone::stickPacket(c.sticks, support::WorkedExampleInstant());
    EXPECT_EQ(Hex(Slice(pkt, 9, 15)), c.axisBytes);
  }
  struct Throttle {
    float value;
    std::uint8_t bits;  // bits 4-7 of byte 14
  };
  // Byte 14's low nibble stays 0x08, the top of lx's 1024, whatever the throttle.
  for (const Throttle& t : {Throttle{0.0f, 0}, Throttle{1.0f, 4}, Throttle{-1.0f, 12}}) {
    auto pkt = drone::stickPacket({0, 0, 0, 0, t.value}, support::WorkedExampleInstant());
    EXPECT_EQ(pkt[14] >> 4, t.bits) << t.value;
    EXPECT_EQ(pkt[14] & 0x0F, 0x08) << "lx untouched by a negative throttle";
  }
}

TEST(Packets, StickTimeBytes) {
  auto east = support::WorkedExampleInstant();
  // Only byte 15 (the hour) and the closing bytes 20-21 change with the zone. The count in bytes
  // 18-19 comes from the Unix time alone.
  east.hour = 16;  // the same instant two hours east of UTC
  auto utc = drone::stickPacket({}, support::WorkedExampleInstant());
  auto local = drone::stickPacket({}, east);
  EXPECT_EQ(local[15], 0x10);
  EXPECT_EQ(Hex(Slice(local, 18, 20)), "13 F0");
  for (std::size_t i = 0; i < 22; ++i) {
    if (i != 15 && i != 20 && i != 21) {
      EXPECT_EQ(local[i], utc[i]) << i;
    }
  }
  platform::ClockReading before1970;
  before1970.unixNanos = -1'500'000;  // 1.5 ms before: the count is -1
  EXPECT_EQ(Hex(Slice(drone::stickPacket({}, before1970), 18, 20)), "FF FF");
  platform::ClockReading wrap;
  wrap.unixNanos = 65'536'000'000;  // the count's low 16 bits run round
  // 65,536,000 ms is exactly 1000 × 65536, so its low 16 bits are 0. One ms less gives 0xFFFF.
  EXPECT_EQ(Hex(Slice(drone::stickPacket({}, wrap), 18, 20)), "00 00");
  wrap.unixNanos -= 1'000'000;
  EXPECT_EQ(Hex(Slice(drone::stickPacket({}, wrap), 18, 20)), "FF FF");
}

TEST(Packets, DateTime) {
  // Bytes 7-8 hold the sequence number. Bytes 10-15 hold the hour, minute and second as 16-bit
  // little-endian values. Bytes 16-19 hold values that do not depend on the zone, and bytes 20-21
  // are closing bytes.
  EXPECT_EQ(Hex(drone::dateTimePacket(1, support::WorkedExampleInstant())),
            "CC B0 00 7F 50 46 00 01 00 00 0E 00 23 00 1B 00 13 00 F0 94 98 28");
  struct Case {
    int hour, minute, second;
    const char* bytes;  // bytes 10-15
  };
  for (const Case& c : {Case{0, 0, 0, "00 00 00 00 00 00"}, Case{23, 59, 59, "17 00 3B 00 3B 00"}}) {
    auto r = support::WorkedExampleInstant();
    r.hour = c.hour;
    r.minute = c.minute;
    r.second = c.second;
    auto pkt = drone::dateTimePacket(1, r);
    EXPECT_EQ(Hex(Slice(pkt, 10, 16)), c.bytes);
    EXPECT_EQ(Hex(Slice(pkt, 16, 20)), "13 00 F0 94") << "the count never depends on the zone";
  }
  auto a = drone::dateTimePacket(5, support::WorkedExampleInstant());
  auto b = drone::dateTimePacket(6, support::WorkedExampleInstant());
  // Between sequence numbers 5 and 6, only byte 7 and the closing bytes 20-21 differ.
  for (std::size_t i = 0; i < 22; ++i) {
    if (i != 7 && i != 20 && i != 21) {
      EXPECT_EQ(a[i], b[i]) << i;
    }
  }
  // -32768 goes out as its two's-complement bytes 00 80.
  EXPECT_EQ(Hex(Slice(drone::dateTimePacket(-32768, support::WorkedExampleInstant()), 7, 9)), "00 80");
}

}  // namespace
