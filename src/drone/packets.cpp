// The packets the program sends.
#include "drone/packets.h"

#include <cmath>
#include <limits>

#include "drone/crc.h"

namespace drone {
namespace {

void put16(Bytes& buf, std::uint16_t v) {
  buf.push_back(static_cast<std::uint8_t>(v));
  buf.push_back(static_cast<std::uint8_t>(v >> 8));
}

void putSigned16(Bytes& buf, std::int16_t v) { put16(buf, static_cast<std::uint16_t>(v)); }

// The size field: the packet's whole length, shifted left by 3, in 16 bits.
std::uint16_t sizeField(unsigned length) { return static_cast<std::uint16_t>(length << 3); }

// Bytes 0-6 with the given size field, its CRC-8 computed.
void putHeader(Bytes& buf, std::uint16_t size, std::uint8_t pktType, std::int16_t cmd) {
  buf.push_back(static_cast<std::uint8_t>(messageStart));
  put16(buf, size);
  buf.push_back(CalculateCRC8(buf));
  buf.push_back(pktType);
  putSigned16(buf, cmd);
}

// A packet up to its payload: the header, its size field still open, and
// the sequence field.
Bytes startPacket(std::int16_t cmd, std::uint8_t pktType, std::int16_t seq) {
  Bytes buf;
  buf.reserve(frameOverhead + 11);  // the longest payload this program sends
  putHeader(buf, 0, pktType, cmd);
  putSigned16(buf, seq);
  return buf;
}

// The size field and its CRC-8 from what was appended, then the CRC-16.
Bytes finishPacket(Bytes buf) {
  const std::uint16_t size = sizeField(static_cast<unsigned>(buf.size() + 2));
  buf[1] = static_cast<std::uint8_t>(size);
  buf[2] = static_cast<std::uint8_t>(size >> 8);
  buf[3] = CalculateCRC8({buf.data(), 3});
  put16(buf, CalculateCRC16(buf));
  return buf;
}

// Whole milliseconds since 1970, truncated toward zero (before 1970 too).
std::int64_t millisecondCount(const platform::ClockReading& now) {
  return now.unixNanos / 1'000'000;
}

}  // namespace

Bytes packetHeader(std::int16_t cmd, std::uint8_t pktType, std::int16_t len) {
  Bytes buf;
  // Nothing checks `len`, and a negative one makes no packet bigger: only
  // the size field wraps.
  buf.reserve(7);
  putHeader(buf, sizeField(static_cast<unsigned>(len) + static_cast<unsigned>(frameOverhead)),
            pktType, cmd);
  return buf;
}

std::int16_t stickAxisValue(float stick) {
  // Single precision throughout, as the drone's own controller computes it.
  float sum = stick * 660.0f + 1024.0f;
  // Truncation toward zero; NaN and sums outside the 32-bit range give the
  // minimum, written out because the plain conversion would be undefined.
  std::int32_t whole;
  if (std::isnan(sum) || sum >= 2147483648.0f || sum < -2147483648.0f) {
    whole = std::numeric_limits<std::int32_t>::min();
  } else {
    whole = static_cast<std::int32_t>(sum);
  }
  return static_cast<std::int16_t>(static_cast<std::uint32_t>(whole) & 0xFFFFu);
}

Bytes videoStartPacket() {
  // This request carries no sequence number.
  return finishPacket(startPacket(videoStartCommand, controlPacketType, 0));
}

Bytes encoderRatePacket(std::int16_t seq, VideoBitRate rate) {
  Bytes buf = startPacket(videoEncoderRateCommand, settingPacketType, seq);
  buf.push_back(static_cast<std::uint8_t>(static_cast<std::uint64_t>(rate) & 0xFF));
  return finishPacket(std::move(buf));
}

Bytes stickPacket(const Sticks& sticks, const platform::ClockReading& now) {
  // Stick packets carry no sequence number.
  Bytes buf = startPacket(stickCommand, controlPacketType, 0);
  auto field = [](float v) {
    return static_cast<std::uint64_t>(static_cast<std::uint16_t>(stickAxisValue(v))) &
           0x7FFu;
  };
  // ly comes before lx on the wire. The throttle is sign-extended and not
  // masked; only bits 0-47 are sent, so just its low 4 bits reach the drone.
  std::uint64_t packedAxis =
      field(sticks.rx) | field(sticks.ry) << 11 | field(sticks.ly) << 22 |
      field(sticks.lx) << 33 |
      static_cast<std::uint64_t>(static_cast<std::int64_t>(stickAxisValue(sticks.throttle)))
          << 44;
  for (int shift = 0; shift < 48; shift += 8) {
    buf.push_back(static_cast<std::uint8_t>(packedAxis >> shift));
  }
  buf.push_back(static_cast<std::uint8_t>(now.hour));
  buf.push_back(static_cast<std::uint8_t>(now.minute));
  buf.push_back(static_cast<std::uint8_t>(now.second));
  auto ms = static_cast<std::uint64_t>(millisecondCount(now));
  buf.push_back(static_cast<std::uint8_t>(ms));
  buf.push_back(static_cast<std::uint8_t>(ms >> 8));
  return finishPacket(std::move(buf));
}

Bytes dateTimePacket(std::int16_t seq, const platform::ClockReading& now) {
  Bytes buf = startPacket(timeCommand, timePacketType, seq);
  buf.push_back(0x00);
  put16(buf, static_cast<std::uint16_t>(now.hour));
  put16(buf, static_cast<std::uint16_t>(now.minute));
  put16(buf, static_cast<std::uint16_t>(now.second));
  std::int64_t ms = millisecondCount(now);
  put16(buf, static_cast<std::uint16_t>(ms & 0xFF));
  // Not masked to 8 bits: the high byte carries bits 16-23 of the count.
  put16(buf, static_cast<std::uint16_t>(static_cast<std::uint64_t>(ms >> 8) & 0xFFFFu));
  return finishPacket(std::move(buf));
}

}  // namespace drone
