/*
 * Checks how the driver decodes a flight-data payload into a FlightData. Each test builds a
 * payload, runs it through parse and compares the result with a default-constructed struct in
 * which only the expected fields are set. The cases cover a worked example, each flag bit alone
 * and all at once, signed against unsigned widths, fields the message never fills, and payloads
 * shorter and longer than 24 bytes.
 */
#include <gtest/gtest.h>

#include "drone/driver.h"
#include "support/capture_console.h"
#include "support/fixed_clock.h"

namespace {

using drone::Bytes;
using drone::FlightData;

// The outcome of one decoding: the decoded struct, the error, and every line the driver printed
// while decoding.
struct Parsed {
  FlightData fd;
  platform::Error err;
  std::vector<std::string> lines;
};

// Each call makes a fresh driver, so each Parsed holds only its own console lines. The value must
// be non-null even when decoding fails, because the length tests compare it with FlightData{}.
Parsed parse(const Bytes& payload) {
  auto& console = support::CaptureConsole::New();
  auto d = drone::NewDriver("8890", {&console, &support::FixedClock::New()});
  auto r = d->ParseFlightData(payload);
  EXPECT_NE(r.value, nullptr);
  return {*r.value, r.err, console.OutLines()};
}

TEST(FlightData, WorkedExample) {
  // Pairs are little-endian: 2C 01 is 300 and F6 FF is -10. 0xA5 in byte 10 sets bits 0, 2, 5 and
  // 7. 0x28 in byte 17 sets bits 3 and 5. 0xFE in byte 23 leaves bit 0 clear, so temperatureHeight
  // stays 0 although ignored bits 1-7 are set.
  const Bytes payload = {0x2C, 0x01, 0xF6, 0xFF, 0x05, 0x00, 0x0B, 0x00, 0x64, 0x00, 0xA5, 0xFF,
                         0x57, 0x10, 0x27, 0x00, 0x80, 0x28, 0x06, 0x00, 0x80, 0xC8, 0x06, 0xFE};
  auto p = parse(payload);
  EXPECT_FALSE(p.err);
  EXPECT_TRUE(p.lines.empty());
  FlightData want;
  want.height = 300;
  want.northSpeed = -10;
  want.eastSpeed = 5;
  want.groundSpeed = 11;
  want.flyTime = 100;
  want.imuState = 1;
  want.downVisualState = 1;
  want.gravityState = 1;
  want.windState = 1;
  want.imuCalibrationState = -1;
  want.batteryPercentage = 87;
  want.droneFlyTimeLeft = 10000;
  want.droneBatteryLeft = -32768;
  want.droneHover = 1;
  want.batteryLow = 1;
  want.flyMode = 6;
  want.throwFlyTimer = 0;
  want.cameraState = -128;
  want.electricalMachineryState = 200;
  want.frontOut = 1;
  want.frontLSC = 1;
  EXPECT_EQ(p.fd, want);
}

TEST(FlightData, AllFlagBitsSet) {
  Bytes payload(24, 0);
  // The flag bytes sit at offsets 10, 17, 22 and 23. With all their bits set, the 19 listed flags
  // become 1 and the unlisted bits add nothing. The zero bytes leave every other field at 0.
  for (std::size_t i : {10u, 17u, 22u, 23u}) payload[i] = 0xFF;
  auto p = parse(payload);
  FlightData want;
  for (auto* f : {&want.imuState, &want.pressureState, &want.downVisualState, &want.powerState,
                  &want.batteryState, &want.gravityState, &want.windState, &want.eMSky,
                  &want.eMGround, &want.eMOpen, &want.droneHover, &want.outageRecording,
                  &want.batteryLow, &want.batteryLower, &want.factoryMode, &want.frontIn,
                  &want.frontOut, &want.frontLSC, &want.temperatureHeight}) {
    *f = 1;
  }
  EXPECT_EQ(p.fd, want);
}

// One flag bit at a time: each sets its own field and no other. A payload
// bit with no entry sets nothing.
TEST(FlightData, EachFlagBitSetsItsOwnFieldAlone) {
  struct Case {
    std::size_t byte;
    int bit;
    std::int16_t FlightData::*field;  // null: an ignored bit
  };
  const Case cases[] = {
      {10, 0, &FlightData::imuState},        {10, 1, &FlightData::pressureState},
      {10, 2, &FlightData::downVisualState}, {10, 3, &FlightData::powerState},
      {10, 4, &FlightData::batteryState},    {10, 5, &FlightData::gravityState},
      {10, 6, nullptr},                      {10, 7, &FlightData::windState},
      {17, 0, &FlightData::eMSky},           {17, 1, &FlightData::eMGround},
      {17, 2, &FlightData::eMOpen},          {17, 3, &FlightData::droneHover},
      {17, 4, &FlightData::outageRecording}, {17, 5, &FlightData::batteryLow},
      {17, 6, &FlightData::batteryLower},    {17, 7, &FlightData::factoryMode},
      {22, 0, &FlightData::frontIn},         {22, 1, &FlightData::frontOut},
      {22, 2, &FlightData::frontLSC},        {22, 3, nullptr},
      {22, 7, nullptr},                      {23, 0, &FlightData::temperatureHeight},
      {23, 1, nullptr},                      {23, 7, nullptr},
  };
  for (const Case& c : cases) {
    Bytes payload(24, 0);
    // Only one bit of one byte is set and every other byte is zero, so a second field changing
    // would fail the comparison.
    payload[c.byte] = static_cast<std::uint8_t>(1u << c.bit);
    FlightData want;
    if (c.field != nullptr) want.*c.field = 1;
    EXPECT_EQ(parse(payload).fd, want) << "byte " << c.byte << " bit " << c.bit;
  }
}

TEST(FlightData, SignsAndWidths) {
  Bytes payload(24, 0);
  payload[0] = payload[1] = 0xFF;  // height -1
  payload[12] = 0xFF;              // batteryPercentage, signed: -1
  payload[21] = 0xFF;              // electricalMachineryState, unsigned: 255
  payload[15] = 0x00;
  payload[16] = 0x80;  // droneBatteryLeft -32768
  auto p = parse(payload);
  EXPECT_EQ(p.fd.height, -1);
  EXPECT_EQ(p.fd.batteryPercentage, -1);
  EXPECT_EQ(p.fd.electricalMachineryState, 255);
  EXPECT_EQ(p.fd.droneBatteryLeft, -32768);
  // Never in the message: zero whatever the payload says.
  Bytes ones(2039, 0xFF);
  // A payload of all ones across 2039 bytes still leaves these five fields at zero, so no payload
  // byte feeds them.
  auto q = parse(ones);
  EXPECT_EQ(q.fd.flySpeed, 0);
  EXPECT_EQ(q.fd.lightStrength, 0);
  EXPECT_EQ(q.fd.smartVideoExitMode, 0);
  EXPECT_EQ(q.fd.wifiDisturb, 0);
  EXPECT_EQ(q.fd.wifiStrength, 0);
}

TEST(FlightData, Lengths) {
  Bytes base = {0x2C, 0x01, 0xF6, 0xFF, 0x05, 0x00, 0x0B, 0x00, 0x64, 0x00, 0xA5, 0xFF,
                0x57, 0x10, 0x27, 0x00, 0x80, 0x28, 0x06, 0x00, 0x80, 0xC8, 0x06, 0xFE};
  Bytes longer = base;
  longer.resize(2039, 0xEE);  // bytes past the 24th are not read
  EXPECT_EQ(parse(longer).fd, parse(base).fd);
  EXPECT_FALSE(parse(longer).err);

  // 24 bytes is the shortest length accepted. At 0 and at 23 bytes the result is an error and a
  // zeroed struct, and the error text is the only console line.
  for (std::size_t size : {0u, 23u}) {
    Bytes shortPayload(base.begin(), base.begin() + static_cast<std::ptrdiff_t>(size));
    auto p = parse(shortPayload);
    ASSERT_TRUE(p.err) << size;
    EXPECT_EQ(p.err.text(), "Invalid buffer length for flight data packet");
    EXPECT_EQ(p.fd, FlightData{});
    EXPECT_EQ(p.lines, std::vector<std::string>{"Invalid buffer length for flight data packet"});
  }
}

}  // namespace
