// ParseFlightData over arbitrary bytes. No sockets.
//
// The oracle decodes the payload again from the wire table, one entry per
// field, and compares every field; it also checks the short case (the error,
// its one line, a record of zeros) and that bytes past the 24th change
// nothing.

#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "platform/clock.h"

namespace {

using drone::FlightData;

// How a field's bytes become a number: Le16 is two bytes, low byte first, read as signed 16-bit;
// Signed8 and Unsigned8 are one byte; Flag is one bit of one byte.
enum class Kind { Le16, Signed8, Unsigned8, Flag };

// One row of the wire table; get reads the matching FlightData member as int16 so it compares
// directly with what Decode returns.
struct Field {
  const char* name;
  std::size_t offset;
  Kind kind;
  int bit;  // flags only
  std::int16_t (*get)(const FlightData&);
};

// Stringizes the member for the failure message; the capture-free lambda converts to the get
// function pointer.
#define FIELD(member, offset, kind, bit) \
  Field{#member, offset, Kind::kind, bit, [](const FlightData& f) { return static_cast<std::int16_t>(f.member); }}

// Offsets into the 24-byte payload, in order; bytes 10, 17 and 22 each carry several flags, and
// bit 6 of byte 10 has no entry, so it is not checked.
const Field kFields[] = {
    FIELD(height, 0, Le16, 0),
    FIELD(northSpeed, 2, Le16, 0),
    FIELD(eastSpeed, 4, Le16, 0),
    FIELD(groundSpeed, 6, Le16, 0),
    FIELD(flyTime, 8, Le16, 0),
    FIELD(imuState, 10, Flag, 0),
    FIELD(pressureState, 10, Flag, 1),
    FIELD(downVisualState, 10, Flag, 2),
    FIELD(powerState, 10, Flag, 3),
    FIELD(batteryState, 10, Flag, 4),
    FIELD(gravityState, 10, Flag, 5),
    FIELD(windState, 10, Flag, 7),
    FIELD(imuCalibrationState, 11, Signed8, 0),
    FIELD(batteryPercentage, 12, Signed8, 0),
    FIELD(droneFlyTimeLeft, 13, Le16, 0),
    FIELD(droneBatteryLeft, 15, Le16, 0),
    FIELD(eMSky, 17, Flag, 0),
    FIELD(eMGround, 17, Flag, 1),
    FIELD(eMOpen, 17, Flag, 2),
    FIELD(droneHover, 17, Flag, 3),
    FIELD(outageRecording, 17, Flag, 4),
    FIELD(batteryLow, 17, Flag, 5),
    FIELD(batteryLower, 17, Flag, 6),
    FIELD(factoryMode, 17, Flag, 7),
    FIELD(flyMode, 18, Signed8, 0),
    FIELD(throwFlyTimer, 19, Signed8, 0),
    FIELD(cameraState, 20, Signed8, 0),
    FIELD(electricalMachineryState, 21, Unsigned8, 0),
    FIELD(frontIn, 22, Flag, 0),
    FIELD(frontOut, 22, Flag, 1),
    FIELD(frontLSC, 22, Flag, 2),
    FIELD(temperatureHeight, 23, Flag, 0),
};

// Not in the message: 0 whatever the payload.
const Field kNeverSet[] = {
    FIELD(flySpeed, 0, Le16, 0),           FIELD(lightStrength, 0, Le16, 0),
    FIELD(smartVideoExitMode, 0, Le16, 0), FIELD(wifiDisturb, 0, Le16, 0),
    FIELD(wifiStrength, 0, Le16, 0),
};

#undef FIELD

// Reads the field straight from the bytes. For example, 0x34 0x12 as Le16 gives 0x1234 = 4660, and
// 0xFF 0xFF gives -1; 0xFF as Signed8 is -1 but as Unsigned8 is 255; byte 0x20 as Flag bit 5 gives
// 1.
std::int16_t Decode(const Field& f, std::span<const std::uint8_t> b) {
  switch (f.kind) {
    case Kind::Le16:
      return static_cast<std::int16_t>(
          static_cast<std::uint16_t>(b[f.offset] | (b[f.offset + 1] << 8)));
    case Kind::Signed8:
      return static_cast<std::int8_t>(b[f.offset]);
    case Kind::Unsigned8:
      return b[f.offset];
    case Kind::Flag:
      return static_cast<std::int16_t>((b[f.offset] >> f.bit) & 1);
  }
  // Reached only by a value outside the four enumerators.
  return 0;
}

// Both live across all inputs, so each run compares console line counts before and after its own
// call.
fuzz::CountingConsole* console = nullptr;
std::shared_ptr<drone::Driver> driver;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  console = new fuzz::CountingConsole;
  driver = drone::NewDriver("8890", {console, &platform::SystemClock()});
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  // An exact-size copy, so that a read past the end is a heap overflow.
  std::vector<std::uint8_t> bytes(data, data + size);
  const std::span<const std::uint8_t> b(bytes);
  // Taken before parsing so that only lines printed by this call are counted.
  const std::size_t linesBefore = console->OutCount();
  auto r = driver->ParseFlightData(b);
  // A record must come back even when parsing fails.
  if (!r.value) fuzz::Fail("null record");
  const FlightData& f = *r.value;

  // Fewer than 24 bytes cannot hold the field at offset 23.
  if (size < 24) {
    if (!r.err || r.err.text() != "Invalid buffer length for flight data packet") {
      fuzz::Fail("short payload without its error");
    }
    if (console->OutCount() != linesBefore + 1 || console->LastOut() != r.err.text()) {
      fuzz::Fail("short payload without its one line");
    }
    // Compared with a value-initialized record.
    if (!(f == FlightData{})) fuzz::Fail("short payload filled a field");
    return 0;
  }

  if (r.err) fuzz::Fail("error for a full payload: " + r.err.text());
  if (console->OutCount() != linesBefore) fuzz::Fail("a full payload printed a line");
  // Each table entry is checked against an independent decode of the same bytes.
  for (const Field& field : kFields) {
    if (field.get(f) != Decode(field, b)) fuzz::Fail(std::string("wrong ") + field.name);
  }
  for (const Field& field : kNeverSet) {
    if (field.get(f) != 0) fuzz::Fail(std::string(field.name) + " is not 0");
  }
  // Bytes from offset 24 on are never read.
  if (size > 24) {
    // Parsing just the first 24 bytes must give a record equal to the one from the full input.
    auto first = driver->ParseFlightData(b.first(24));
    if (!(*first.value == f)) fuzz::Fail("bytes past the 24th changed the record");
  }
  return 0;
}
