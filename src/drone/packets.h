#pragma once
// The packets the program sends, built whole from their inputs. Each starts
// with its header and sequence field, appends its payload, and is finished
// in one step that fills in the size field and both checksums from what was
// appended.

#include <cstdint>
#include <vector>

#include "drone/protocol.h"
#include "platform/clock.h"

namespace drone {

using Bytes = std::vector<std::uint8_t>;

// The five stick values; 0.0 is the centre, -1.0 and +1.0 the ends.
struct Sticks {
  float rx = 0, ry = 0, lx = 0, ly = 0, throttle = 0;
};

// Bytes 0-6 of a packet whose payload has `len` bytes (the size field wraps
// like the 16-bit field it is).
Bytes packetHeader(std::int16_t cmd, std::uint8_t pktType, std::int16_t len);

std::int16_t stickAxisValue(float stick);
Bytes videoStartPacket();
Bytes encoderRatePacket(std::int16_t seq, VideoBitRate rate);
Bytes stickPacket(const Sticks& sticks, const platform::ClockReading& now);
Bytes dateTimePacket(std::int16_t seq, const platform::ClockReading& now);

}  // namespace drone
