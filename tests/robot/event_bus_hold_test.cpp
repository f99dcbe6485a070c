// Holding the hand-out: what is published meanwhile waits in the bus queue
// and goes out, in order, at the release.
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "bus_test_util.h"
#include "robot/event_bus.h"

namespace {

using bustest::Eventually;
using bustest::Gate;
using bustest::Seen;
using bustest::StaysFor;

using bustest::upTo;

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
  bustest::CountingPublisher publisher(*bus, "e", kEvents);
  const std::atomic<int>& published = publisher.published;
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

TEST(EventBusHold, EveryReleaseReturnsWhenSeveralWaitForAHandOutUnderWay) {
  // Two releases wait for the same hand-out, one begun before the hold and
  // stuck on a full subscriber queue; when it ends, both must come back, and
  // the held events go out once, in order.
  auto bus = robot::EventBus::New();
  auto queue = bus->Subscribe();
  const int capacity = static_cast<int>(robot::kBusQueueCapacity);
  for (int i = 0; i <= capacity; ++i) bus->Publish("e", i);
  ASSERT_TRUE(Eventually([&] { return queue->ProducerWaiting(); }))
      << "the hand-out of the event beyond the queue's room never began";
  bus->Hold();
  const int held = 3;
  for (int i = capacity + 1; i <= capacity + held; ++i) bus->Publish("e", i);

  // A release that never returns must not hang the test program: the
  // threads are left running, with what they use, if one does not.
  auto returned = std::make_shared<std::atomic<int>>(0);
  for (int k = 0; k < 2; ++k) {
    std::thread([bus, returned] {
      bus->Release();
      returned->fetch_add(1);
    }).detach();
  }
  EXPECT_TRUE(StaysFor([&] { return returned->load() == 0; }))
      << "a release returned while the hand-out begun before the hold was under way";
  // One slot frees: the hand-out under way ends, one release takes the turn
  // and waits in its turn for room again; the other has nothing left to do.
  std::vector<int> got;
  auto first = queue->Pop();
  ASSERT_TRUE(first);
  got.push_back(std::any_cast<int>((*first)->data));
  EXPECT_TRUE(Eventually([&] { return returned->load() == 1; }))
      << "the release that did not take the turn did not return once the hold was off";
  while (got.size() < static_cast<std::size_t>(capacity + 1 + held)) {
    auto event = queue->Pop();
    ASSERT_TRUE(event);
    got.push_back(std::any_cast<int>((*event)->data));
  }
  ASSERT_TRUE(Eventually([&] { return returned->load() == 2; }))
      << returned->load() << " of 2 releases returned";
  EXPECT_EQ(got, upTo(capacity + 1 + held));
  // Events flow again.
  bus->Publish("e", 99);
  auto next = queue->Pop();
  ASSERT_TRUE(next);
  EXPECT_EQ(std::any_cast<int>((*next)->data), 99);
  EXPECT_EQ(queue->Size(), 0u) << "a held event went out twice";
}

}  // namespace
