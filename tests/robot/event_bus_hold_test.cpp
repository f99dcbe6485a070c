// Holding the hand-out: what is published meanwhile waits in the bus queue
// and goes out, in order, at the release.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "bus_test_util.h"
#include "robot/event_bus.h"

namespace {

using bustest::Eventually;
using bustest::Gate;
using bustest::Seen;
using bustest::StaysFor;

std::vector<int> upTo(int n) {
  std::vector<int> v(static_cast<std::size_t>(n));
  for (int i = 0; i < n; ++i) v[static_cast<std::size_t>(i)] = i;
  return v;
}

TEST(EventBusHold, HeldEventsReachTheHandlersRegisteredByTheRelease) {
  auto bus = robot::EventBus::New();
  Seen early, during, after;
  ASSERT_FALSE(bus->On("e", [&](const std::any& d) { early.add(std::any_cast<int>(d)); }));
  bus->Hold();
  for (int i = 0; i < 5; ++i) bus->Publish("e", i);
  ASSERT_FALSE(bus->On("e", [&](const std::any& d) { during.add(std::any_cast<int>(d)); }));
  EXPECT_TRUE(StaysFor([&] { return early.get().empty(); })) << "handed out while held";
  bus->Release();
  ASSERT_FALSE(bus->On("e", [&](const std::any& d) { after.add(std::any_cast<int>(d)); }));
  // After the release events flow again, to every handler there is.
  bus->Publish("e", 5);
  ASSERT_TRUE(early.waitFor(6));
  ASSERT_TRUE(during.waitFor(6));
  ASSERT_TRUE(after.waitFor(1));
  EXPECT_EQ(early.get(), upTo(6));
  EXPECT_EQ(during.get(), upTo(6));
  EXPECT_EQ(after.get(), std::vector<int>{5}) << "a handler registered after the release got held events";
}

TEST(EventBusHold, HeldEventsWithoutAHandlerAreDroppedAtTheRelease) {
  auto bus = robot::EventBus::New();
  bus->Hold();
  bus->Publish("x", 1);
  bus->Publish("x", 2);
  bus->Release();
  Seen seen;
  ASSERT_FALSE(bus->On("x", [&](const std::any& d) { seen.add(std::any_cast<int>(d)); }));
  bus->Publish("x", 3);
  ASSERT_TRUE(seen.waitFor(1));
  EXPECT_EQ(seen.get(), std::vector<int>{3});
}

TEST(EventBusHold, PublishingWaitsWhileTheHeldQueueIsFull) {
  auto bus = robot::EventBus::New();
  Seen seen;
  ASSERT_FALSE(bus->On("e", [&](const std::any& d) { seen.add(std::any_cast<int>(d)); }));
  bus->Hold();
  constexpr int kEvents = 15;
  std::atomic<int> published{0};
  std::thread publisher([&] {
    for (int i = 0; i < kEvents; ++i) {
      bus->Publish("e", i);
      published.fetch_add(1);
    }
  });
  const int capacity = static_cast<int>(robot::kBusQueueCapacity);
  ASSERT_TRUE(Eventually([&] { return published.load() >= capacity; }));
  EXPECT_TRUE(StaysFor([&] { return published.load() == capacity; })) << "the 11th publish did not wait";
  bus->Release();
  publisher.join();
  ASSERT_TRUE(seen.waitFor(kEvents));
  EXPECT_EQ(seen.get(), upTo(kEvents));
}

TEST(EventBusHold, HoldAndReleaseWhileAHandlerStalls) {
  // A hold that comes while the hand-out waits on a full handler queue, with
  // events left with the fan-out thread and in the bus queue: the release
  // neither loses nor repeats nor reorders any of them.
  auto bus = robot::EventBus::New();
  Gate gate;
  Seen seen;
  ASSERT_FALSE(bus->On("e", [&](const std::any& d) {
    const int v = std::any_cast<int>(d);
    if (v == 0) gate.pass();
    seen.add(v);
  }));
  bus->Publish("e", 0);
  ASSERT_TRUE(gate.waitForArrival());
  // Ten fill the handler's queue, one stays in the hand-out, four queue up.
  for (int i = 1; i <= 15; ++i) bus->Publish("e", i);
  bus->Hold();
  for (int i = 16; i <= 18; ++i) bus->Publish("e", i);
  std::thread opener([&] { gate.open(); });
  bus->Release();
  opener.join();
  for (int i = 19; i < 30; ++i) bus->Publish("e", i);
  ASSERT_TRUE(seen.waitFor(30));
  EXPECT_EQ(seen.get(), upTo(30));
}

}  // namespace
