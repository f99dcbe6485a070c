// The response loop: everything the drone sends on the command socket.
#include <array>
#include <memory>
#include <string>

#include "drone/driver.h"

namespace drone {
namespace {

robot::ByteView viewOf(const std::shared_ptr<ReceiveBuffer>& buf,
                       std::size_t from, std::size_t size) {
  return {buf, buf->data() + from, size};
}

// "[204 1 2]": the received bytes in decimal.
std::string unknownMessageLine(const ReceiveBuffer& b, std::size_t received) {
  std::string line = "Unknown message: [";
  for (std::size_t i = 0; i < received; ++i) {
    if (i) line += ' ';
    line += std::to_string(b[i]);
  }
  line += ']';
  return line;
}

}  // namespace

platform::Error Driver::handleResponse() {
  // A fresh zeroed buffer per datagram: published views point into it, and
  // fields past the end of a short datagram read as 0.
  auto buf = std::make_shared<ReceiveBuffer>();
  auto r = reqConn->Read(*buf);
  if (r.err) return r.err;
  handleDatagram(buf, r.size);
  return {};
}

void Driver::handleDatagram(const std::shared_ptr<ReceiveBuffer>& buf,
                            std::size_t received) {
  const ReceiveBuffer& b = *buf;
  if (b[0] == messageStart) {
    handleMessage(buf, received);
  } else if (b[0] == 'c' && b[1] == 'o' && b[2] == 'n') {
    // The drone's answer to the connection request. Every answer runs the
    // same steps; their results are not looked at.
    publishNamed("connected", std::any());
    (void)SendDateTime();
    (void)processVideo();
  }
  // Anything else is dropped without a word.
}

// Nothing of the framing is verified: the drone's packets are read at their
// fixed offsets whatever their size field and checksums say.
void Driver::handleMessage(const std::shared_ptr<ReceiveBuffer>& buf,
                           std::size_t received) {
  const ReceiveBuffer& b = *buf;
  const std::size_t payloadSize = b.size() - messageHeaderSize;

  if (b[messageIdHighAt] == logMessageHigh) {
    if (b[messageIdLowAt] == logMessage) {
      publishNamed("log", viewOf(buf, messageHeaderSize, payloadSize));
    } else {
      print(unknownMessageLine(b, received));
    }
    return;
  }

  auto oneByte = [&] { return viewOf(buf, oneBytePayloadAt, 1); };
  switch (b[messageIdLowAt]) {
    case wifiMessage: {
      // The report is read as two 16-bit values in turn from a window of
      // the three bytes 9-11: Disturb fills, and the one byte left is too
      // few for Strength, which stays 0.
      auto wifi = std::make_shared<WifiData>();
      wifi->Disturb = static_cast<std::int16_t>(
          static_cast<std::uint16_t>(b[9] | (b[10] << 8)));
      publishNamed("wifidata", std::shared_ptr<const WifiData>(wifi));
      break;
    }
    case videoEncoderRateCommand:
      publishNamed("setvideoencoder", oneByte());
      break;
    case exposureCommand:
      publishNamed("setexposure", oneByte());
      break;
    case lightMessage:
      // The value is read as 16 bits from a window of the one byte at
      // offset 9: too few, so it stays 0.
      publishNamed("lightstrength", std::int16_t{0});
      break;
    case timeCommand:
      publishNamed("time", oneByte());
      break;
    case takeoffCommand:
      publishNamed("takeoff", oneByte());
      break;
    case landCommand:
      publishNamed("landing", oneByte());
      break;
    case flightMessage: {
      auto fd = ParseFlightData({b.data() + messageHeaderSize, payloadSize});
      publishNamed("flightdata", fd.value);
      break;
    }
    case flipCommand:
      publishNamed("flip", oneByte());
      break;
    default:
      print(unknownMessageLine(b, received));
  }
}

void Driver::responseLoop() {
  for (;;) {
    if (auto err = handleResponse()) print("response parse error: " + err.text());
  }
}

}  // namespace drone
