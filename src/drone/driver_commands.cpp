// The commands the driver sends on the command socket.
#include "drone/driver.h"

namespace drone {

// createPacket touches no field of the driver.
platform::Result<Bytes> Driver::createPacket(std::int16_t cmd, std::uint8_t pktType,
                                             std::int16_t len) {
  return {packetHeader(cmd, pktType, len), {}};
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
