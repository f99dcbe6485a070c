// The driver's record, its counter and its command lock.
#include <gtest/gtest.h>

#include <future>
#include <regex>
#include <set>
#include <thread>

#include "drone/driver.h"
#include "support/drone_fixture.h"
#include "support/driver_test_access.h"
#include "support/isolation.h"

namespace {

using namespace std::chrono_literals;
using drone::DriverTestAccess;
using support::PacketKind;
using test::Hex;
using test::Slice;

// A fresh driver has no sockets yet: both connections are null until it is linked, the counter
// starts at 0 and every stick axis is zero.
TEST(Driver, NewDriverRecord) {
  auto d = drone::NewDriver("8890");
  // The name is "Drone-" plus an uppercase hexadecimal number with no leading zeros and at most 16
  // digits.
  EXPECT_TRUE(std::regex_match(d->Name(), std::regex("Drone-(0|[1-9A-F][0-9A-F]{0,15})")))
      << d->Name();
  // The request address is fixed, while the response port is the argument given to NewDriver.
  EXPECT_EQ(DriverTestAccess::reqAddr(*d), "192.168.10.1:8889");
  EXPECT_EQ(DriverTestAccess::respPort(*d), "8890");
  EXPECT_EQ(DriverTestAccess::reqConn(*d), nullptr);
  EXPECT_EQ(DriverTestAccess::videoConn(*d), nullptr);
  EXPECT_EQ(DriverTestAccess::seq(*d), 0);
  auto s = DriverTestAccess::sticks(*d);
  for (float v : {s.rx, s.ry, s.lx, s.ly, s.throttle}) EXPECT_EQ(v, 0.0f);
  EXPECT_EQ(d->Connection(), nullptr);
  d->SetName("Tello");
  EXPECT_EQ(d->Name(), "Tello");
}

TEST(Driver, RegistersTheTwelveEvents) {
  auto d = drone::NewDriver("8890");
  const char* names[] = {"connected", "flightdata", "takeoff", "landing",
                         "flip", "time", "log", "wifidata",
                         "lightstrength", "setexposure", "videoframe", "setvideoencoder"};
  for (const char* n : names) EXPECT_EQ(d->Event(n), n);
  // "frame" is unregistered although "videoframe" is, so the lookup matches whole names only; the
  // size check shows there is no event beyond the twelve.
  EXPECT_EQ(d->Event("frame"), "");
  EXPECT_EQ(d->Events().size(), 12u);
}

class DriverCommands : public test::DroneFixture {};

TEST_F(DriverCommands, CounterAdvancesAndWraps) {
  REQUIRE_ISOLATED_NETWORK();
  auto d = LinkedDriver();
  // Commands return an error that is false on success, so ASSERT_FALSE means the send went
  // through.
  ASSERT_FALSE(d->SetVideoEncoderRate(drone::VideoBitRate3M));
  ASSERT_TRUE(fake().WaitForCount(PacketKind::EncoderRate, 1));
  EXPECT_EQ(Hex(fake().OfKind(PacketKind::EncoderRate)[0].bytes),
            "CC 60 00 27 68 20 00 01 00 04 21 C1");
  EXPECT_EQ(DriverTestAccess::seq(*d), 1);

  struct Case {
    std::int16_t before;
    const char* field;
  };
  std::size_t sent = 1;
  // The counter is a signed 16-bit value written low byte first at bytes 7 and 8. From 32767 the
  // encoder packet carries 0x8000 ("00 80") and the date-time packet the number after it; from -1
  // they carry 0 and 1.
  for (const Case& c : {Case{32767, "00 80"}, Case{-1, "00 00"}}) {
    DriverTestAccess::setSeq(*d, c.before);
    ASSERT_FALSE(d->SetVideoEncoderRate(drone::VideoBitRate3M));
    ASSERT_FALSE(d->SendDateTime());
    ++sent;
    ASSERT_TRUE(fake().WaitForCount(PacketKind::EncoderRate, sent));
    // Only the loop sends date-time packets, so their count trails the encoder count by the one
    // packet sent before the loop.
    ASSERT_TRUE(fake().WaitForCount(PacketKind::DateTime, sent - 1));
    auto enc = fake().OfKind(PacketKind::EncoderRate).back().bytes;
    EXPECT_EQ(Hex(Slice(enc, 7, 9)), c.field) << c.before;
    auto dt = fake().OfKind(PacketKind::DateTime).back().bytes;
    // Adding in unsigned arithmetic wraps without signed overflow: 32767 + 2 becomes 0x8001, which
    // is -32767.
    auto next = static_cast<std::int16_t>(static_cast<std::uint16_t>(c.before) + 2u);
    EXPECT_EQ(dt[7] | (dt[8] << 8), static_cast<std::uint16_t>(next));
  }
}

TEST_F(DriverCommands, VideoStartAndStickLeaveTheCounterAlone) {
  REQUIRE_ISOLATED_NETWORK();
  auto d = LinkedDriver();
  // A counter far from zero makes any advance visible in the final check.
  DriverTestAccess::setSeq(*d, 1234);
  ASSERT_FALSE(d->StartVideo());
  ASSERT_FALSE(d->StartVideo());
  ASSERT_FALSE(d->SendStickCommand());
  ASSERT_TRUE(fake().WaitForCount(PacketKind::VideoStart, 2));
  ASSERT_TRUE(fake().WaitForCount(PacketKind::Stick, 1));
  for (auto& v : fake().OfKind(PacketKind::VideoStart)) {
    EXPECT_EQ(Hex(v.bytes), "CC 58 00 7C 60 25 00 00 00 6C 95");
  }
  auto stick = fake().OfKind(PacketKind::Stick)[0].bytes;
  // The stick packet's number field stays zero rather than taking the counter's 1234.
  EXPECT_EQ(Hex(Slice(stick, 7, 9)), "00 00");
  EXPECT_EQ(DriverTestAccess::seq(*d), 1234);
}

TEST_F(DriverCommands, TwoSendersGetDistinctConsecutiveNumbers) {
  REQUIRE_ISOLATED_NETWORK();
  auto d = LinkedDriver();
  constexpr int kEach = 50;  // the fake's receive buffer holds them all
  std::thread encoder([&] {
    for (int i = 0; i < kEach; ++i) (void)d->SetVideoEncoderRate(drone::VideoBitRate3M);
  });
  std::thread dateTime([&] {
    for (int i = 0; i < kEach; ++i) (void)d->SendDateTime();
  });
  encoder.join();
  dateTime.join();
  EXPECT_EQ(DriverTestAccess::seq(*d), 2 * kEach);
  ASSERT_TRUE(fake().WaitFor([&](const auto& all) { return all.size() >= 2u * kEach; }));
  std::set<int> numbers;
  // A set of 100 distinct numbers whose least is 1 and greatest is 100 must be exactly 1 through
  // 100, so no number was lost or repeated.
  for (auto& dg : fake().Received()) numbers.insert(dg.bytes[7] | (dg.bytes[8] << 8));
  ASSERT_EQ(numbers.size(), 2u * kEach);
  EXPECT_EQ(*numbers.begin(), 1);
  EXPECT_EQ(*numbers.rbegin(), 2 * kEach);
}

// The stick and date-and-time packets are built and sent inside the command
// lock, the encoder-rate packet takes it for its number, the video-start
// request never.
TEST_F(DriverCommands, CommandLockCoversWhatItShould) {
  REQUIRE_ISOLATED_NETWORK();
  auto d = LinkedDriver();
  // The test takes the command lock itself, so each command that needs it blocks on its own async
  // thread.
  std::unique_lock hold(DriverTestAccess::cmdMutex(*d));
  auto stick = std::async(std::launch::async, [&] { return d->SendStickCommand(); });
  auto dateTime = std::async(std::launch::async, [&] { return d->SendDateTime(); });
  auto encoder = std::async(std::launch::async, [&] { return d->SetVideoEncoderRate(drone::VideoBitRate3M); });
  ASSERT_FALSE(d->StartVideo()) << "the video-start request needs no lock";
  ASSERT_TRUE(fake().WaitForCount(PacketKind::VideoStart, 1));
  // A negative: room for a packet that wrongly skips the lock to arrive.
  EXPECT_EQ(stick.wait_for(300ms), std::future_status::timeout);
  // Only the video-start packet has arrived while the lock is held.
  EXPECT_EQ(fake().Received().size(), 1u);
  hold.unlock();
  EXPECT_FALSE(stick.get());
  EXPECT_FALSE(dateTime.get());
  EXPECT_FALSE(encoder.get());
  // Once the lock is released, the three blocked senders finish, which with the video start makes
  // four packets.
  EXPECT_TRUE(fake().WaitFor([](const auto& all) { return all.size() == 4; }));
}

TEST_F(DriverCommands, ClosedSocketFailsEveryCommand) {
  REQUIRE_ISOLATED_NETWORK();
  auto d = LinkedDriver();
  // Closing the request socket makes every later write fail.
  ASSERT_FALSE(DriverTestAccess::reqConn(*d)->Close());
  EXPECT_TRUE(d->StartVideo());
  EXPECT_TRUE(d->SetVideoEncoderRate(drone::VideoBitRate3M));
  EXPECT_TRUE(d->SendDateTime());
  EXPECT_TRUE(d->SendStickCommand());
  EXPECT_TRUE(d->SendCommand("conn_req:"));
  EXPECT_EQ(DriverTestAccess::seq(*d), 2) << "an advance stands when the write fails";
  // try_lock succeeding shows that no failed command left the lock held.
  EXPECT_TRUE(DriverTestAccess::cmdMutex(*d).try_lock()) << "the lock is free again";
  DriverTestAccess::cmdMutex(*d).unlock();
}

}  // namespace
