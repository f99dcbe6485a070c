// What the driver makes of each datagram on the command socket.
#include <gtest/gtest.h>

#include <functional>
#include <optional>

#include "drone/crc.h"
#include "support/drone_fixture.h"
#include "support/isolation.h"

namespace {

using namespace std::chrono_literals;
using drone::DriverTestAccess;
using support::Bytes;
using support::PacketKind;

// A message of the drone's layout with correct checksums: id, the byte at
// offset 7, then the payload.
Bytes message(std::uint16_t id, std::uint8_t byte7, const Bytes& payload = {}) {
  // Lays out the nine-byte header: 0xCC, two size bytes, a CRC-8 byte, 0x50, the id low byte then
  // high byte, byte7, and a zero; the payload and a little-endian CRC-16 follow.
  Bytes m = {0xCC, 0, 0, 0, 0x50, static_cast<std::uint8_t>(id), static_cast<std::uint8_t>(id >> 8),
             byte7, 0};
  // The size field is the whole message length (nine header bytes, the payload, two CRC bytes)
  // shifted left by 3; an empty payload gives 11 << 3 = 88 in m[1] and 0 in m[2].
  auto size = static_cast<std::uint16_t>((payload.size() + 11) << 3);
  m[1] = static_cast<std::uint8_t>(size);
  m[2] = static_cast<std::uint8_t>(size >> 8);
  // The CRC-8 covers only the first three bytes, so it must be computed after the size is stored
  // and before the payload is appended.
  m[3] = drone::CalculateCRC8({m.data(), 3});
  m.insert(m.end(), payload.begin(), payload.end());
  // The CRC-16 covers header and payload, so it is computed only once the payload is in place.
  auto crc = drone::CalculateCRC16(m);
  m.push_back(static_cast<std::uint8_t>(crc));
  m.push_back(static_cast<std::uint8_t>(crc >> 8));
  return m;
}

// Shortens a datagram to `size` bytes; resize would pad with zeros if `size` were larger.
Bytes cut(Bytes b, std::size_t size) {
  b.resize(size);
  return b;
}

// Copies the ByteView's bytes into a vector so they can be compared with EXPECT_EQ.
Bytes viewBytes(const std::any& data) {
  auto v = std::any_cast<robot::ByteView>(data);
  return Bytes(v.data, v.data + v.size);
}

// One row of the dispatch table: the datagram sent, the event name it must publish (or none), an
// optional check of the event's data, and the console line it must print (or none).
struct Row {
  const char* what;
  Bytes datagram;
  const char* event;  // nullptr: no event
  std::function<void(const std::any&)> check;
  std::string line;  // "": no line
};

// Builds the expected console text, with bytes in decimal separated by spaces: {0xCC, 1, 2} gives
// "Unknown message: [204 1 2]".
std::string unknownLine(const Bytes& b) {
  std::string line = "Unknown message: [";
  for (std::size_t i = 0; i < b.size(); ++i) line += (i ? " " : "") + std::to_string(b[i]);
  return line + "]";
}

class Response : public test::DroneFixture {
 protected:
  // Sends one datagram, lets the driver handle it, and reports the first
  // event it published (a marker stands in for "none").
  std::optional<robot::EventPtr> handle(const std::shared_ptr<drone::Driver>& d,
                                        const std::shared_ptr<robot::SubscriberQueue>& probe,
                                        const Bytes& datagram) {
    // A falsy return is no error; the datagram must be queued before handleResponse reads it.
    EXPECT_FALSE(fake().Send(datagram));
    EXPECT_FALSE(DriverTestAccess::handleResponse(*d));
    // The marker is published after any event from the datagram, so if the first popped event is
    // the marker, the datagram published nothing.
    d->Publish("marker", std::any());
    auto e = probe->Pop();
    if (!e || (*e)->name == "marker") return std::nullopt;
    // If the next event after the first is not the marker, the datagram published more than one
    // event.
    auto marker = probe->Pop();
    EXPECT_TRUE(marker && (*marker)->name == "marker") << "one event per datagram";
    return e;
  }
};

TEST_F(Response, DispatchTable) {
  REQUIRE_ISOLATED_NETWORK();
  Bytes wifi(3, 0);
  wifi[0] = 0xFE;
  wifi[1] = 0xFF;
  wifi[2] = 0x50;
  // Checks that the event data is a view of exactly one byte, the byte7 passed to message().
  auto oneByte = [](std::uint8_t want) {
    return [want](const std::any& d) { EXPECT_EQ(viewBytes(d), Bytes{want}); };
  };
  // Bytes 0-1 read little-endian give 0x2C + 0x01 * 256 = 300, the expected height; byte 23 is the
  // expected temperatureHeight of 1.
  Bytes flight(24, 0);
  flight[0] = 0x2C;
  flight[1] = 0x01;
  flight[23] = 0x01;
  // Nine header bytes, nine payload bytes and two CRC bytes already make 20, so the cut leaves the
  // message whole.
  Bytes log20 = cut(message(0x1050, 0, Bytes(9, 0xAB)), 20);
  const Row rows[] = {
      {"wifi report", message(0x1A, 0, wifi), "wifidata",
       [](const std::any& d) {
         // The expected values below are for the three-byte report built above.
         auto w = std::any_cast<std::shared_ptr<const drone::WifiData>>(d);
         EXPECT_EQ(w->Disturb, -2);
         EXPECT_EQ(w->Strength, 0) << "one byte is left for it in the report";
       },
       ""},
      {"encoder rate", message(0x20, 0x11), "setvideoencoder", oneByte(0x11), ""},
      {"exposure", message(0x34, 0x12), "setexposure", oneByte(0x12), ""},
      {"light", message(0x35, 0, {0x2A}), "lightstrength",
       [](const std::any& d) { EXPECT_EQ(std::any_cast<std::int16_t>(d), 0); }, ""},
      {"time", message(0x46, 0x13), "time", oneByte(0x13), ""},
      {"takeoff", message(0x54, 0x14), "takeoff", oneByte(0x14), ""},
      {"landing", message(0x55, 0x15), "landing", oneByte(0x15), ""},
      {"flip", message(0x5C, 0x16), "flip", oneByte(0x16), ""},
      {"flight status", message(0x56, 0, flight), "flightdata",
       [](const std::any& d) {
         auto fd = std::any_cast<std::shared_ptr<const drone::FlightData>>(d);
         EXPECT_EQ(fd->height, 300);
         EXPECT_EQ(fd->temperatureHeight, 1);
       },
       ""},
      {"flight status, high byte ignored", message(0x0156, 0, flight), "flightdata", nullptr, ""},
      {"flight status, byte 6 0x02", message(0x0256, 0, flight), "flightdata", nullptr, ""},
      {"short flight status reads zeros", cut(message(0x56, 0, flight), 20), "flightdata",
       [](const std::any& d) {
         // Cut to 20 bytes, the payload keeps only its first 11 bytes: height still reads 300 from
         // bytes 0-1, while byte 23 lies past the end.
         auto fd = std::any_cast<std::shared_ptr<const drone::FlightData>>(d);
         EXPECT_EQ(fd->height, 300);
         EXPECT_EQ(fd->temperatureHeight, 0) << "past the end reads 0";
       },
       ""},
      {"7-byte takeoff", cut(message(0x54, 0x77), 7), "takeoff", oneByte(0x00), ""},
      {"log of 20 bytes", log20, "log",
       [log20](const std::any& d) {
         // The log view starts at offset 9, just after the header, takes in the CRC bytes, and is
         // a fixed 2039 bytes long with zeros past the datagram.
         Bytes want(log20.begin() + 9, log20.end());
         want.resize(2039, 0);
         EXPECT_EQ(viewBytes(d), want);
       },
       ""},
      {"wrong checksums read as right",
       [] {
         // Flips the size low byte, the CRC-8 and the CRC-16 high byte; the row still expects the
         // takeoff event carrying 0x21.
         auto m = message(0x54, 0x21);
         m[1] ^= 0xFF;
         m[3] ^= 0xFF;
         m[m.size() - 1] ^= 0xFF;
         return m;
       }(),
       "takeoff", oneByte(0x21), ""},
      {"stick id 0x0050", message(0x0050, 0), nullptr, nullptr, unknownLine(message(0x0050, 0))},
      {"id 0x1056", message(0x1056, 0), nullptr, nullptr, unknownLine(message(0x1056, 0))},
      {"unknown id", message(0x99, 0, {1, 2}), nullptr, nullptr, unknownLine(message(0x99, 0, {1, 2}))},
      {"one byte", Bytes{0xCC}, nullptr, nullptr, "Unknown message: [204]"},
      {"three bytes", Bytes{0xCC, 1, 2}, nullptr, nullptr, "Unknown message: [204 1 2]"},
      {"empty datagram", Bytes{}, nullptr, nullptr, ""},
      {"other first byte", Bytes{0x01, 0x02, 0x03}, nullptr, nullptr, ""},
      {"co only", Bytes{'c', 'o'}, nullptr, nullptr, ""},
      {"upper case", support::BytesOf("CONN_ACK"), nullptr, nullptr, ""},
  };
  auto d = LinkedDriver();
  // Subscribing before the first datagram lets the probe see every event the rows cause.
  auto probe = d->Subscribe();
  for (const Row& row : rows) {
    SCOPED_TRACE(row.what);
    // Counted per row, so each row must add exactly one line when it names one and none otherwise.
    std::size_t linesBefore = console.OutLines().size();
    auto e = handle(d, probe, row.datagram);
    if (row.event) {
      ASSERT_TRUE(e.has_value());
      EXPECT_EQ((**e).name, row.event);
      if (row.check) row.check((**e).data);
    } else {
      EXPECT_FALSE(e.has_value()) << (**e).name;
    }
    auto lines = console.OutLines();
    if (!row.line.empty()) {
      ASSERT_EQ(lines.size(), linesBefore + 1);
      EXPECT_EQ(lines.back(), row.line);
    } else {
      EXPECT_EQ(lines.size(), linesBefore);
    }
  }
  // The fake drone received nothing, so no row made the driver send a datagram.
  EXPECT_EQ(fake().Received().size(), 0u) << "no message is answered";
}

TEST_F(Response, RemovedNameGoesOutEmpty) {
  REQUIRE_ISOLATED_NETWORK();
  auto d = LinkedDriver();
  auto probe = d->Subscribe();
  // After the name is deleted, the takeoff datagram still publishes one event, but with an empty
  // name.
  d->DeleteEvent("takeoff");
  auto e = handle(d, probe, message(0x54, 1));
  ASSERT_TRUE(e.has_value());
  EXPECT_EQ((**e).name, "");
}

TEST_F(Response, EveryAnswerConnectsAgainWithOneVideoLoop) {
  REQUIRE_ISOLATED_NETWORK();
  auto d = LinkedDriver();
  auto probe = d->Subscribe();
  // Both the short answer and the full one must publish "connected" with empty data.
  for (const char* answer : {"con", "conn_ack:\x96\x17"}) {
    SCOPED_TRACE(answer);
    auto e = handle(d, probe, support::BytesOf(answer));
    ASSERT_TRUE(e.has_value());
    EXPECT_EQ((**e).name, "connected");
    EXPECT_FALSE((**e).data.has_value());
  }
  // Each answer draws one date-and-time packet; byte 7 carries its sequence number, 1 then 2.
  ASSERT_TRUE(fake().WaitForCount(PacketKind::DateTime, 2));
  auto dt = fake().OfKind(PacketKind::DateTime);
  EXPECT_EQ(dt[0].bytes[7], 1);
  EXPECT_EQ(dt[1].bytes[7], 2);
  auto video = DriverTestAccess::videoConn(*d);
  ASSERT_NE(video, nullptr);
  // A further processVideo fails its bind and keeps the socket.
  EXPECT_TRUE(DriverTestAccess::processVideo(*d));
  EXPECT_EQ(DriverTestAccess::videoConn(*d), video);
}

}  // namespace
