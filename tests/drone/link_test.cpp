// Bringing the link up against the fake drone, and taking it down.
#include <gtest/gtest.h>

#include "support/drone_fixture.h"
#include "support/isolation.h"

namespace {

using namespace std::chrono_literals;
using drone::DriverTestAccess;
using support::Bytes;
using support::PacketKind;

class Link : public test::DroneFixture {};

// Start sends one connection request and then only stick packets. Waiting for ten sticks shows
// that the request is not repeated while no answer comes, and that every datagram leaves from port
// 8890.
TEST_F(Link, StartSendsTheRequestOnceThenSticks) {
  REQUIRE_ISOLATED_NETWORK();
  fake();
  auto d = NewTestDriver();
  ASSERT_FALSE(d->Start());
  ASSERT_TRUE(fake().WaitForCount(PacketKind::Stick, 10));
  auto all = fake().Received();
  EXPECT_EQ(test::Hex(all[0].bytes), "63 6F 6E 6E 5F 72 65 71 3A 96 17");
  EXPECT_EQ(all[0].from.port, 8890);
  EXPECT_EQ(all[0].from.IpText(), "192.168.10.1");
  for (std::size_t i = 1; i < all.size(); ++i) {
    EXPECT_EQ(support::KindOf(all[i].bytes), PacketKind::Stick) << i;
    EXPECT_EQ(all[i].from.port, 8890);
  }
  EXPECT_TRUE(console.OutLines().empty());
}

TEST_F(Link, TakenPortFailsTheStartAndSendsNothing) {
  REQUIRE_ISOLATED_NETWORK();
  fake();
  // Binding port 8890 on every address first makes the driver's own bind fail.
  auto squatter = platform::UdpSocket::Listen(platform::ResolveUdpAddr(":8890").value);
  ASSERT_FALSE(squatter.err);
  auto d = NewTestDriver();
  auto err = d->Start();
  ASSERT_TRUE(err);
  // The failure's text is printed as the one console line, and no request socket is kept.
  EXPECT_EQ(console.OutLines(), std::vector<std::string>{err.text()});
  EXPECT_EQ(DriverTestAccess::reqConn(*d), nullptr);
  // A negative: no stick loop, no request, no other line.
  std::this_thread::sleep_for(200ms);
  EXPECT_TRUE(fake().Received().empty());
  EXPECT_EQ(console.OutLines().size(), 1u);
  EXPECT_FALSE(d->Halt()) << "nothing to close";
}

TEST_F(Link, BadPortFailsTheStart) {
  // A port that does not resolve fails Start before any socket is bound, so this test runs without
  // the isolated network.
  auto d = NewTestDriver("no-such-service-name");
  auto err = d->Start();
  ASSERT_TRUE(err);
  EXPECT_EQ(console.OutLines(), std::vector<std::string>{err.text()});
}

TEST_F(Link, AnswerBringsUpVideoAndHaltClosesBoth) {
  REQUIRE_ISOLATED_NETWORK();
  fake();
  auto d = NewTestDriver();
  auto probe = d->Subscribe();
  ASSERT_FALSE(d->Start());
  ASSERT_TRUE(fake().WaitForCount(PacketKind::ConnectionRequest, 1));
  ASSERT_FALSE(fake().Send("conn_ack:"));
  ASSERT_TRUE(fake().WaitForCount(PacketKind::DateTime, 1));
  // Pop blocks, so this waits for the connected event and drops everything before it.
  for (auto e = probe->Pop(); e && (*e)->name != "connected"; e = probe->Pop()) {
  }
  // processVideo runs right after the date-and-time packet on the same thread.
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!DriverTestAccess::videoConn(*d) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  ASSERT_NE(DriverTestAccess::videoConn(*d), nullptr);
  // The first two bytes of a video datagram are not part of the frame, so the event carries only
  // 11 22.
  ASSERT_FALSE(fake().SendVideo(Bytes{0, 0, 0x11, 0x22}));
  bool framed = false;
  while (auto e = probe->Pop()) {
    if ((*e)->name == "videoframe") {
      auto v = std::any_cast<robot::ByteView>((*e)->data);
      EXPECT_EQ(Bytes(v.data, v.data + v.size), (Bytes{0x11, 0x22}));
      framed = true;
      break;
    }
  }
  ASSERT_TRUE(framed);
  d->Unsubscribe(probe);

  // Halt returns no error, yet each of the three loops still prints its own error prefix on the
  // closed sockets.
  EXPECT_FALSE(d->Halt());
  // Every loop reports the closed sockets, and nothing crashes.
  ASSERT_TRUE(console.WaitForOut([](const auto& lines) {
    bool response = false, stick = false, video = false;
    for (const auto& l : lines) {
      response |= l.rfind("response parse error: ", 0) == 0;
      stick |= l.rfind("stick command error: ", 0) == 0;
      video |= l.rfind("Error:  ", 0) == 0;
    }
    return response && stick && video;
  }));
  // After Halt, StartVideo reports an error.
  EXPECT_TRUE(d->StartVideo());
}

TEST_F(Link, HaltBeforeTheAnswerClosesTheCommandSocket) {
  REQUIRE_ISOLATED_NETWORK();
  fake();
  auto d = NewTestDriver();
  ASSERT_FALSE(d->Start());
  ASSERT_TRUE(fake().WaitForCount(PacketKind::Stick, 1));
  EXPECT_FALSE(d->Halt());
  // No answer came, so no video socket was opened. After Halt the stick loop reports the closed
  // socket at least three times and sends nothing further.
  EXPECT_EQ(DriverTestAccess::videoConn(*d), nullptr);
  ASSERT_TRUE(console.WaitForOutPrefix("stick command error: ", 3));
  std::size_t before = fake().Received().size();
  std::this_thread::sleep_for(100ms);  // a negative: nothing more goes out
  EXPECT_EQ(fake().Received().size(), before);
}

TEST_F(Link, FullBusStallsTheResponseLoopWithoutLoss) {
  REQUIRE_ISOLATED_NETWORK();
  fake();
  auto d = NewTestDriver();
  // probe is not read until all 60 messages are sent, so its queue fills and the response loop
  // waits in its publish instead of dropping events.
  auto probe = d->Subscribe();  // not read until all have been sent
  ASSERT_FALSE(d->Start());
  ASSERT_TRUE(fake().WaitForCount(PacketKind::ConnectionRequest, 1));
  constexpr int kMessages = 60;
  for (int i = 0; i < kMessages; ++i) {
    // Byte 7 carries i, and the takeoff event's data is that single byte, so both order and
    // completeness can be checked.
    Bytes takeoff = {0xCC, 0x58, 0x00, 0x7C, 0x50, 0x54, 0x00, static_cast<std::uint8_t>(i), 0, 0, 0};
    ASSERT_FALSE(fake().Send(takeoff));
  }
  for (int i = 0; i < kMessages; ++i) {
    auto e = probe->Pop();
    ASSERT_TRUE(e.has_value());
    ASSERT_EQ((*e)->name, "takeoff");
    auto v = std::any_cast<robot::ByteView>((*e)->data);
    ASSERT_EQ(v.size, 1u);
    EXPECT_EQ(v.data[0], i);
  }
  EXPECT_FALSE(d->Halt());
}

}  // namespace
