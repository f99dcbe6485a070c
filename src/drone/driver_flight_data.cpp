// Decoding of the drone's flight-status message.
#include "drone/driver.h"

namespace drone {
namespace {

// Shorter payloads are refused: the last field read is at offset 23, so 24 bytes is the least that
// keeps every index in range.
constexpr std::size_t kFlightPayloadSize = 24;

// Low byte first: the bytes 0x10 0xFF give 0xFF10, which is read as -240.
std::int16_t le16(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::int16_t>(
      static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8)));
}

std::int8_t signed8(std::span<const std::uint8_t> b, std::size_t at) {
  return static_cast<std::int8_t>(b[at]);
}

// Bit 0 is the lowest; for the byte 0x0A, bits 1 and 3 give 1 and all others give 0.
std::int16_t flag(std::uint8_t byte, int bit) {
  return static_cast<std::int16_t>((byte >> bit) & 1);
}

}  // namespace

platform::Result<std::shared_ptr<const FlightData>> Driver::ParseFlightData(
    std::span<const std::uint8_t> b) {
  auto fd = std::make_shared<FlightData>();
  if (b.size() < kFlightPayloadSize) {
    platform::Error err("Invalid buffer length for flight data packet");
    print(err.text());
    // A default-constructed record goes back beside the error, so handleMessage publishes it
    // without a null check.
    return {fd, err};
  }
  // The wire order is not the record's field order.
  fd->height = le16(b, 0);
  fd->northSpeed = le16(b, 2);
  fd->eastSpeed = le16(b, 4);
  fd->groundSpeed = le16(b, 6);
  fd->flyTime = le16(b, 8);

  fd->imuState = flag(b[10], 0);
  fd->pressureState = flag(b[10], 1);
  fd->downVisualState = flag(b[10], 2);
  fd->powerState = flag(b[10], 3);
  fd->batteryState = flag(b[10], 4);
  fd->gravityState = flag(b[10], 5);
  // Bit 6 of byte 10 goes into no field.
  fd->windState = flag(b[10], 7);

  fd->imuCalibrationState = signed8(b, 11);
  fd->batteryPercentage = signed8(b, 12);
  // These two fields start at odd offsets; le16 handles any offset because it reads the two bytes
  // one at a time.
  fd->droneFlyTimeLeft = le16(b, 13);
  fd->droneBatteryLeft = le16(b, 15);

  fd->eMSky = flag(b[17], 0);
  fd->eMGround = flag(b[17], 1);
  fd->eMOpen = flag(b[17], 2);
  fd->droneHover = flag(b[17], 3);
  fd->outageRecording = flag(b[17], 4);
  fd->batteryLow = flag(b[17], 5);
  fd->batteryLower = flag(b[17], 6);
  fd->factoryMode = flag(b[17], 7);

  fd->flyMode = signed8(b, 18);
  fd->throwFlyTimer = signed8(b, 19);
  fd->cameraState = signed8(b, 20);
  fd->electricalMachineryState = b[21];  // unsigned: 0 to 255

  fd->frontIn = flag(b[22], 0);
  fd->frontOut = flag(b[22], 1);
  fd->frontLSC = flag(b[22], 2);

  fd->temperatureHeight = flag(b[23], 0);
  return {fd, {}};
}

}  // namespace drone
