// The relay's two handlers.
#include "app/relay.h"

#include <gtest/gtest.h>

#include <future>
#include <mutex>

#include "support/drone_fixture.h"
#include "platform/platform_test_util.h"
#include "support/isolation.h"

namespace {

using namespace std::chrono_literals;
using support::Bytes;
using support::PacketKind;
using Clock = std::chrono::steady_clock;

class Connected : public test::DroneFixture {};

TEST_F(Connected, AsksForVideoSetsTheRateAndRepeatsTheRequest) {
  REQUIRE_ISOLATED_NETWORK();
  auto d = LinkedDriver();
  auto handler = app::ConnectedHandler(d, console);
  // Taken before the call: the task starts inside it, and the call may take
  // a while to return after that (under a sanitizer on a busy machine).
  auto calling = Clock::now();
  handler(std::any());
  EXPECT_EQ(console.OutLines(), std::vector<std::string>{"Connected"});
  ASSERT_TRUE(fake().WaitForCount(PacketKind::VideoStart, 2));
  auto all = fake().Received();
  ASSERT_GE(all.size(), 3u);
  EXPECT_EQ(support::KindOf(all[0].bytes), PacketKind::VideoStart);
  EXPECT_EQ(test::Hex(all[1].bytes), "CC 60 00 27 68 20 00 01 00 04 21 C1");
  // The task's first request comes one period after the event, not at once.
  auto starts = fake().OfKind(PacketKind::VideoStart);
  EXPECT_GE(starts[1].at - calling, 95ms);
}

TEST_F(Connected, EachEventAddsOneMoreTask) {
  REQUIRE_ISOLATED_NETWORK();
  auto d = LinkedDriver();
  auto handler = app::ConnectedHandler(d, console);
  handler(std::any());
  handler(std::any());
  auto handled = Clock::now();
  EXPECT_EQ(console.CountOut("Connected"), 2u);
  ASSERT_TRUE(fake().WaitForCount(PacketKind::EncoderRate, 2));
  auto rates = fake().OfKind(PacketKind::EncoderRate);
  EXPECT_EQ(rates[0].bytes[7], 1);
  EXPECT_EQ(rates[1].bytes[7], 2);
  // Twenty periodic requests: one task needs two seconds for them at the
  // least; two tasks about one.
  ASSERT_TRUE(fake().WaitForCount(PacketKind::VideoStart, 2 + 20, 20s));
  auto starts = fake().OfKind(PacketKind::VideoStart);
  EXPECT_LT(starts[21].at - handled, 1900ms);
}

TEST(VideoFrame, WritesEachPayloadOnceAndReportsFailures) {
  auto& console = support::CaptureConsole::New();
  std::vector<Bytes> writes;
  bool fail = false;
  auto handler = app::VideoFrameHandler(
      [&](std::span<const std::uint8_t> bytes) {
        writes.emplace_back(bytes.begin(), bytes.end());
        return fail ? platform::Error("write |1: Broken pipe") : platform::Error();
      },
      console);
  auto buffer = std::make_shared<Bytes>(Bytes{9, 9, 1, 2, 3});
  handler(robot::ByteView{buffer, buffer->data() + 2, 3});
  handler(robot::ByteView{buffer, buffer->data() + 5, 0});  // empty: a write of no bytes
  fail = true;
  handler(robot::ByteView{buffer, buffer->data() + 2, 1});
  handler(robot::ByteView{buffer, buffer->data() + 3, 1});
  EXPECT_EQ(writes, (std::vector<Bytes>{{1, 2, 3}, {}, {1}, {2}}));
  EXPECT_EQ(console.OutCount(), 2u);
  EXPECT_EQ(console.CountOut("write |1: Broken pipe"), 2u);
}

// The events held back for the handlers go out when the work function ends,
// also when it ends without a player: then to nobody, and the link's
// publishers are not left waiting on a held bus.
TEST(Work, WithoutAPlayerStillReleasesTheHeldEvents) {
  auto& console = support::CaptureConsole::New();
  auto d = drone::NewDriver("8890", {&console, &support::FixedClock::New()});
  d->HoldEvents();
  for (int i = 0; i < 5; ++i) d->Publish("connected", i);
  {
    platformtest::TempDir nowhere;
    platformtest::ScopedEnv path("PATH", nowhere.path().string());
    platformtest::ScopedCwd here(nowhere.path());
    app::RelayWork(d, console)();
  }
  EXPECT_EQ(console.OutLines(),
            std::vector<std::string>{"exec: \"mplayer\": executable file not found in %PATH%"});

  auto probe = d->Subscribe();
  d->Publish("marker", 0);
  auto taken = std::async(std::launch::async, [probe] {
    for (;;) {
      auto e = probe->Pop();
      if (!e || (*e)->name == "marker") return e.has_value();
    }
  });
  if (taken.wait_for(10s) != std::future_status::ready) {
    ADD_FAILURE() << "the bus was still held after the work function";
    d->ReleaseEvents();
  }
  EXPECT_TRUE(taken.get());
}

}  // namespace
