// The packets the driver sends on the command socket.
#include <cmath>
#include <limits>

#include "drone/crc.h"
#include "drone/driver.h"

namespace drone {
namespace {

void put16(Bytes& buf, std::uint16_t v) {
  buf.push_back(static_cast<std::uint8_t>(v));
  buf.push_back(static_cast<std::uint8_t>(v >> 8));
}

void putSigned16(Bytes& buf, std::int16_t v) {
  put16(buf, static_cast<std::uint16_t>(v));
}

void appendCRC16(Bytes& buf) { put16(buf, CalculateCRC16(buf)); }

// createPacket touches no field of the driver; the builders below share it.
Bytes header(std::int16_t cmd, std::uint8_t pktType, std::int16_t len) {
  Bytes buf;
  // Room for the whole packet of the usual senders; `len` itself is not
  // trusted with the size, since nothing verifies it.
  buf.reserve(22);
  buf.push_back(static_cast<std::uint8_t>(messageStart));
  auto size =
      static_cast<std::uint16_t>((static_cast<unsigned>(len) + 11u) << 3);
  put16(buf, size);
  buf.push_back(CalculateCRC8(buf));
  buf.push_back(pktType);
  putSigned16(buf, cmd);
  return buf;
}

// Whole milliseconds since 1970, truncated toward zero (before 1970 too).
std::int64_t millisecondCount(const platform::ClockReading& now) {
  return now.unixNanos / 1'000'000;
}

}  // namespace

platform::Result<Bytes> Driver::createPacket(std::int16_t cmd,
                                             std::uint8_t pktType,
                                             std::int16_t len) {
  return {header(cmd, pktType, len), {}};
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
  Bytes buf = header(videoStartCommand, 0x60, 0);
  putSigned16(buf, 0);  // this request carries no sequence number
  appendCRC16(buf);
  return buf;
}

Bytes encoderRatePacket(std::int16_t seq, VideoBitRate rate) {
  Bytes buf = header(videoEncoderRateCommand, 0x68, 1);
  putSigned16(buf, seq);
  buf.push_back(static_cast<std::uint8_t>(static_cast<std::uint64_t>(rate) & 0xFF));
  appendCRC16(buf);
  return buf;
}

Bytes stickPacket(const Sticks& sticks, const platform::ClockReading& now) {
  Bytes buf = header(stickCommand, 0x60, 11);
  putSigned16(buf, 0);  // stick packets carry no sequence number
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
  appendCRC16(buf);
  return buf;
}

Bytes dateTimePacket(std::int16_t seq, const platform::ClockReading& now) {
  Bytes buf = header(timeCommand, 0x50, 11);
  putSigned16(buf, seq);
  buf.push_back(0x00);
  put16(buf, static_cast<std::uint16_t>(now.hour));
  put16(buf, static_cast<std::uint16_t>(now.minute));
  put16(buf, static_cast<std::uint16_t>(now.second));
  std::int64_t ms = millisecondCount(now);
  put16(buf, static_cast<std::uint16_t>(ms & 0xFF));
  // Not masked to 8 bits: the high byte carries bits 16-23 of the count.
  put16(buf, static_cast<std::uint16_t>(static_cast<std::uint64_t>(ms >> 8) & 0xFFFFu));
  appendCRC16(buf);
  return buf;
}

platform::Error Driver::StartVideo() {
  return reqConn->Write(videoStartPacket());
}

platform::Error Driver::SetVideoEncoderRate(VideoBitRate rate) {
  // The lock covers the advance alone; the build and the write go without.
  std::int16_t n = advanceSeq();
  return reqConn->Write(encoderRatePacket(n, rate));
}

platform::Error Driver::SendStickCommand() {
  std::lock_guard lock(cmdMutex);
  Bytes pkt = stickPacket({rx, ry, lx, ly, throttle}, env.clock->Now());
  return reqConn->Write(pkt);
}

platform::Error Driver::SendDateTime() {
  std::lock_guard lock(cmdMutex);
  seq = static_cast<std::int16_t>(static_cast<std::uint16_t>(seq) + 1u);
  Bytes pkt = dateTimePacket(seq, env.clock->Now());
  return reqConn->Write(pkt);
}

}  // namespace drone
