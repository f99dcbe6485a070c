// The video socket and what the video loop publishes.
#include <gtest/gtest.h>

#include "support/drone_fixture.h"
#include "support/isolation.h"

namespace {

using namespace std::chrono_literals;
using drone::DriverTestAccess;
using support::Bytes;

// Byte i is seed + 7 * i, wrapping at 256, so seed 3 gives 3, 10, 17, and so on; the frames can
// then be told apart and checked for offsets.
Bytes pattern(std::size_t size, std::uint8_t seed) {
  Bytes b(size);
  for (std::size_t i = 0; i < size; ++i) b[i] = static_cast<std::uint8_t>(seed + i * 7);
  return b;
}

class Video : public test::DroneFixture {
 protected:
  // The next "videoframe" payload seen by the probe, skipping other events.
  std::optional<robot::ByteView> nextFrame(const std::shared_ptr<robot::SubscriberQueue>& probe) {
    // Events that are not video frames are skipped; the marker, or an empty queue, ends the search
    // with nullopt.
    while (auto e = probe->Pop()) {
      if ((*e)->name == "videoframe") return std::any_cast<robot::ByteView>((*e)->data);
      if ((*e)->name == "marker") return std::nullopt;
    }
    return std::nullopt;
  }
};

TEST_F(Video, PublishesEachDatagramFromTheDroneLessTwoBytes) {
  REQUIRE_ISOLATED_NETWORK();
  auto d = NewTestDriver();
  auto probe = d->Subscribe();
  // A falsy result means the video socket bound port 6038.
  ASSERT_FALSE(DriverTestAccess::processVideo(*d));
  ASSERT_NE(DriverTestAccess::videoConn(*d), nullptr);

  // Another sender port on the drone's address counts as the drone.
  auto otherPort = platform::UdpSocket::Listen(platform::ResolveUdpAddr("192.168.10.1:0").value);
  ASSERT_FALSE(otherPort.err);
  auto video = platform::ResolveUdpAddr("192.168.10.1:6038").value;

  struct Case {
    Bytes datagram;
    std::size_t published;  // bytes after the leading two
  };
  // The published size is the datagram size less two, capped by the 2048-byte read: 3000 bytes
  // publish 2046, and 2 bytes publish an empty frame.
  const Case cases[] = {
      {pattern(2, 1), 0},       {pattern(3, 2), 1},    {pattern(1460, 3), 1458},
      {pattern(2048, 4), 2046}, {pattern(3000, 5), 2046},  // read up to 2048 bytes
  };
  std::vector<robot::ByteView> frames;
  for (const Case& c : cases) {
    ASSERT_FALSE(fake().SendVideo(c.datagram));
    // Sent from elsewhere and dropped without a trace.
    ASSERT_FALSE(fake().SendVideo(pattern(100, 9), "127.0.0.1"));
    ASSERT_FALSE(fake().SendVideo(Bytes{0x42}));  // too short to carry video
  }
  ASSERT_FALSE(otherPort.value->WriteTo(pattern(50, 6), video));
  // Since the dropped datagrams publish nothing, the frames arrive in the order of the cases.
  for (const Case& c : cases) {
    auto f = nextFrame(probe);
    ASSERT_TRUE(f.has_value());
    ASSERT_EQ(f->size, c.published);
    // For the 3000-byte case, only the first 2046 bytes after offset 2 are compared.
    EXPECT_TRUE(std::equal(f->data, f->data + f->size, c.datagram.begin() + 2));
    frames.push_back(*f);
  }
  auto last = nextFrame(probe);
  ASSERT_TRUE(last.has_value());
  const Bytes fromOtherPort = pattern(50, 6);
  EXPECT_EQ(Bytes(last->data, last->data + last->size),
            Bytes(fromOtherPort.begin() + 2, fromOtherPort.end()));
  // Each frame keeps its own buffer: later datagrams did not change it.
  for (std::size_t i = 0; i < frames.size(); ++i) {
    EXPECT_TRUE(std::equal(frames[i].data, frames[i].data + frames[i].size,
                           cases[i].datagram.begin() + 2));
  }
  // The marker follows everything sent; a frame found before it would be an extra publish.
  d->Publish("marker", std::any());
  EXPECT_FALSE(nextFrame(probe).has_value()) << "nothing from the spoofed sender or short datagrams";
  EXPECT_TRUE(console.OutLines().empty());
}

TEST_F(Video, SecondOpenKeepsTheFirstSocket) {
  REQUIRE_ISOLATED_NETWORK();
  auto d = NewTestDriver();
  ASSERT_FALSE(DriverTestAccess::processVideo(*d));
  auto first = DriverTestAccess::videoConn(*d);
  auto err = DriverTestAccess::processVideo(*d);
  ASSERT_TRUE(err);
  // The error text names the port that could not be bound.
  EXPECT_NE(err.text().find("6038"), std::string::npos) << err.text();
  EXPECT_EQ(DriverTestAccess::videoConn(*d), first);
}

TEST_F(Video, PortTakenThenFreed) {
  REQUIRE_ISOLATED_NETWORK();
  auto d = NewTestDriver();
  auto probe = d->Subscribe();
  // The squatter holds 6038 on every local address, so the driver's bind fails and no socket is
  // kept.
  auto squatter = platform::UdpSocket::Listen(platform::ResolveUdpAddr(":6038").value);
  ASSERT_FALSE(squatter.err);
  EXPECT_TRUE(DriverTestAccess::processVideo(*d));
  EXPECT_EQ(DriverTestAccess::videoConn(*d), nullptr);
  ASSERT_FALSE(squatter.value->Close());
  squatter.value.reset();
  // Once the port is free, a retry binds it; a 10-byte datagram then publishes 8 bytes.
  ASSERT_FALSE(DriverTestAccess::processVideo(*d));
  ASSERT_NE(DriverTestAccess::videoConn(*d), nullptr);
  ASSERT_FALSE(fake().SendVideo(pattern(10, 1)));
  auto f = nextFrame(probe);
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->size, 8u);
}

TEST_F(Video, AfterHaltTheLoopReportsEachFailedRead) {
  REQUIRE_ISOLATED_NETWORK();
  auto d = NewTestDriver();
  ASSERT_FALSE(DriverTestAccess::processVideo(*d));
  EXPECT_FALSE(d->Halt());
  // Waits for three error lines; each failed read after Halt adds one line with this prefix.
  ASSERT_TRUE(console.WaitForOutPrefix("Error:  ", 3));
  for (const auto& line : console.OutLines()) {
    ASSERT_EQ(line.rfind("Error:  ", 0), 0u) << line;
    EXPECT_NE(line.find("closed"), std::string::npos) << line;
  }
  // A drone's answer during the stop opens nothing that nobody would close.
  EXPECT_TRUE(DriverTestAccess::processVideo(*d));
}

}  // namespace
