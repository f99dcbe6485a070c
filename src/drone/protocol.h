#pragma once
// The drone's wire protocol: addresses and ports, the framing of its binary
// packets, message ids, the offsets the program reads messages at, and the
// records it decodes them into. Every multi-byte field is little-endian.

#include <array>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace drone {

// --- addresses and ports ---------------------------------------------------

// The drone's command address, fixed by the drone.
inline constexpr std::string_view droneCommandAddress = "192.168.10.1:8889";
// The local port the drone sends video to; the connection request names it.
inline constexpr std::uint16_t videoPort = 6038;
inline constexpr std::string_view videoListenAddress = ":6038";

// "conn_req:" and the video port 6038, little-endian: not a framed packet.
inline constexpr std::string_view connectionRequest{"conn_req:\x96\x17", 11};
static_assert(static_cast<unsigned char>(connectionRequest[9]) == (videoPort & 0xFF) &&
              static_cast<unsigned char>(connectionRequest[10]) == (videoPort >> 8));

// --- framing ----------------------------------------------------------------
// Bytes 0-6 are the packet header (start byte, size field, CRC-8 of bytes
// 0-2, packet type, message id), 7-8 the sequence field, then the payload,
// and the CRC-16 of everything before it in the last two bytes. The size
// field holds the whole packet's length shifted left by 3.

inline constexpr int messageStart = 0xCC;
// Header, sequence field and CRC-16: a packet's length less its payload.
inline constexpr std::size_t frameOverhead = 11;

// Packet types, by what this program sends with them.
inline constexpr std::uint8_t controlPacketType = 0x60;  // sticks, video start
inline constexpr std::uint8_t settingPacketType = 0x68;  // encoder rate
inline constexpr std::uint8_t timePacketType = 0x50;     // date and time

// Message ids.
inline constexpr int wifiMessage = 0x1A;
inline constexpr int videoEncoderRateCommand = 0x20;
inline constexpr int videoStartCommand = 0x25;
inline constexpr int exposureCommand = 0x34;
inline constexpr int lightMessage = 0x35;
inline constexpr int timeCommand = 0x46;
inline constexpr int logMessage = 0x50;  // as the id 0x1050 only
inline constexpr int stickCommand = 0x50;
inline constexpr int takeoffCommand = 0x54;
inline constexpr int landCommand = 0x55;
inline constexpr int flightMessage = 0x56;
inline constexpr int flipCommand = 0x5C;

// --- receiving ----------------------------------------------------------------

// Every datagram, on either socket, is read into a fresh zeroed buffer of
// this size: a longer one is cut, and fields past the end of a shorter one
// read as 0.
using ReceiveBuffer = std::array<std::uint8_t, 2048>;

// Offsets in a received packet.
inline constexpr std::size_t messageIdLowAt = 5;
inline constexpr std::size_t messageIdHighAt = 6;
inline constexpr std::size_t oneBytePayloadAt = 7;  // the replies' one byte
inline constexpr std::size_t messageHeaderSize = 9;  // header and sequence field
// The high byte of the log message's id; other ids are told by the low byte.
inline constexpr std::uint8_t logMessageHigh = 0x10;

// Leading bytes of a video datagram that are not video.
inline constexpr std::size_t videoLeadSize = 2;

// --- records ------------------------------------------------------------------

// The drone's video encoder rates. Any value of the type is accepted; only
// its low byte goes on the wire.
enum VideoBitRate : std::int64_t {
  VideoBitRateAuto = 0,
  VideoBitRate1M = 1,
  VideoBitRate15M = 2,
  VideoBitRate2M = 3,
  VideoBitRate3M = 4,
  VideoBitRate4M = 5,
};

// The drone's flight status, as it sends it: no scaling, no range checks.
struct FlightData {
  std::int16_t batteryLow = 0;
  std::int16_t batteryLower = 0;
  std::int8_t batteryPercentage = 0;
  std::int16_t batteryState = 0;
  std::int8_t cameraState = 0;
  std::int16_t downVisualState = 0;
  std::int16_t droneBatteryLeft = 0;
  std::int16_t droneFlyTimeLeft = 0;
  std::int16_t droneHover = 0;
  std::int16_t eMOpen = 0;
  std::int16_t eMSky = 0;
  std::int16_t eMGround = 0;
  std::int16_t eastSpeed = 0;
  std::int16_t electricalMachineryState = 0;
  std::int16_t factoryMode = 0;
  std::int8_t flyMode = 0;
  std::int16_t flySpeed = 0;  // not in the message; always 0
  std::int16_t flyTime = 0;
  std::int16_t frontIn = 0;
  std::int16_t frontLSC = 0;
  std::int16_t frontOut = 0;
  std::int16_t gravityState = 0;
  std::int16_t groundSpeed = 0;
  std::int16_t height = 0;
  std::int8_t imuCalibrationState = 0;
  std::int16_t imuState = 0;
  std::int16_t lightStrength = 0;  // not in the message; always 0
  std::int16_t northSpeed = 0;
  std::int16_t outageRecording = 0;
  std::int16_t powerState = 0;
  std::int16_t pressureState = 0;
  std::int16_t smartVideoExitMode = 0;  // not in the message; always 0
  std::int16_t temperatureHeight = 0;
  std::int8_t throwFlyTimer = 0;
  std::int16_t wifiDisturb = 0;   // not in the message; always 0
  std::int16_t wifiStrength = 0;  // not in the message; always 0
  std::int16_t windState = 0;

  bool operator==(const FlightData&) const = default;
};

// The drone's Wi-Fi report.
struct WifiData {
  std::int16_t Disturb = 0;
  std::int16_t Strength = 0;
};

}  // namespace drone
