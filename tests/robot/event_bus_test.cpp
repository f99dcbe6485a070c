#include "robot/event_bus.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "support/thread_starts.h"

namespace {

using namespace std::chrono_literals;

// Collects what a handler gets, and lets the test wait for it.
struct Seen {
  std::mutex mutex;
  std::condition_variable cv;
  std::vector<int> values;

  // Notifies under the lock: the waiter may destroy this as soon as it sees
  // the value.
  void add(int v) {
    std::lock_guard lock(mutex);
    values.push_back(v);
    cv.notify_all();
  }
  bool waitFor(std::size_t n) {
    std::unique_lock lock(mutex);
    return cv.wait_for(lock, 10s, [&] { return values.size() >= n; });
  }
  std::vector<int> get() {
    std::lock_guard lock(mutex);
    return values;
  }
};

// Subscribes a probe and waits until the fan-out has handed it a marker
// published after everything before this call: the hand-out has then
// moved past all of that.
void WaitUntilHandedOut(robot::EventBus& bus) {
  auto probe = bus.Subscribe();
  bus.Publish("marker", 0);
  for (;;) {
    auto e = probe->Pop();
    ASSERT_TRUE(e.has_value());
    if ((*e)->name == "marker") break;
  }
  bus.Unsubscribe(probe);
}

// Waits until `published` reaches `n`, then gives it room to overrun: the
// count must stay at `n`, the publisher waiting.
void ExpectPublishingStopsAt(const std::atomic<int>& published, int n) {
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (published.load() < n && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  ASSERT_EQ(published.load(), n);
  std::this_thread::sleep_for(200ms);  // a negative: give it room to overrun
  EXPECT_EQ(published.load(), n) << "publishing did not wait";
}

TEST(EventBus, RegistryMapsNamesToThemselves) {
  auto bus = robot::EventBus::New();
  bus->AddEvent("connected");
  bus->AddEvent("videoframe");
  EXPECT_EQ(bus->Event("connected"), "connected");
  EXPECT_EQ(bus->Event("nothing"), "");
  bus->DeleteEvent("connected");
  EXPECT_EQ(bus->Event("connected"), "");
  auto all = bus->Events();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all["videoframe"], "videoframe");
}

TEST(EventBus, HandlerGetsOnlyItsOwnNameInOrder) {
  auto bus = robot::EventBus::New();
  Seen a, b;
  ASSERT_FALSE(bus->On("a", [&](const std::any& d) { a.add(std::any_cast<int>(d)); }));
  ASSERT_FALSE(bus->On("b", [&](const std::any& d) { b.add(std::any_cast<int>(d)); }));
  for (int i = 0; i < 300; ++i) bus->Publish(i % 3 == 0 ? "b" : "a", i);
  ASSERT_TRUE(a.waitFor(200));
  ASSERT_TRUE(b.waitFor(100));
  std::vector<int> wantA, wantB;
  for (int i = 0; i < 300; ++i) (i % 3 == 0 ? wantB : wantA).push_back(i);
  EXPECT_EQ(a.get(), wantA);
  EXPECT_EQ(b.get(), wantB);
}

TEST(EventBus, OwnEventBehindPassedOverOnesIsHandledAtOnce) {
  // A handler's thread may leave other names' events in its queue for a
  // while; its own event must still reach it with nothing else following.
  for (int passedOver : {0, 1, 4}) {
    auto bus = robot::EventBus::New();
    Seen seen;
    ASSERT_FALSE(bus->On("c", [&](const std::any& d) { seen.add(std::any_cast<int>(d)); }));
    // The first event puts the handler's thread to work; it then goes back
    // to wait on its empty queue.
    bus->Publish("c", 0);
    ASSERT_TRUE(seen.waitFor(1));
    for (int i = 0; i < passedOver; ++i) bus->Publish("v", i);
    bus->Publish("c", 1);
    ASSERT_TRUE(seen.waitFor(2)) << passedOver << " events passed over";
    EXPECT_EQ(seen.get(), (std::vector<int>{0, 1}));
  }
}

TEST(EventBus, EventHandedOnWithoutSubscribersIsDropped) {
  auto bus = robot::EventBus::New();
  bus->Publish("x", 1);  // nobody is subscribed: goes nowhere
  WaitUntilHandedOut(*bus);
  Seen seen;
  ASSERT_FALSE(bus->On("x", [&](const std::any& d) { seen.add(std::any_cast<int>(d)); }));
  bus->Publish("x", 2);
  ASSERT_TRUE(seen.waitFor(1));
  bus->Publish("x", 3);
  ASSERT_TRUE(seen.waitFor(2));
  EXPECT_EQ(seen.get(), (std::vector<int>{2, 3}));
}

TEST(EventBus, StalledHandlerStallsPublishingWithoutLossOrReorder) {
  auto bus = robot::EventBus::New();
  std::promise<void> releaseHandler;
  auto released = releaseHandler.get_future().share();
  Seen seen, other;
  ASSERT_FALSE(bus->On("v", [&, released](const std::any& d) {
    released.wait();
    seen.add(std::any_cast<int>(d));
  }));
  // A second handler that passes over "v" as the relay's "connected" does.
  ASSERT_FALSE(bus->On("c", [&](const std::any& d) { other.add(std::any_cast<int>(d)); }));

  constexpr int kEvents = 60;
  std::atomic<int> published{0};
  std::thread publisher([&] {
    for (int i = 0; i < kEvents; ++i) {
      bus->Publish("v", i);
      published.fetch_add(1);
    }
  });
  // One event in the blocked handler, ten in its queue, one held by the
  // fan-out and ten in the bus queue: the 23rd publication must wait.
  ExpectPublishingStopsAt(published, 1 + 10 + 1 + 10);

  releaseHandler.set_value();
  publisher.join();
  ASSERT_TRUE(seen.waitFor(kEvents));
  std::vector<int> want(kEvents);
  for (int i = 0; i < kEvents; ++i) want[static_cast<std::size_t>(i)] = i;
  EXPECT_EQ(seen.get(), want);
  EXPECT_TRUE(other.get().empty());
}

TEST(EventBus, PayloadIsSharedNotCopied) {
  auto bus = robot::EventBus::New();
  auto buffer = std::make_shared<std::vector<std::uint8_t>>(64, 7);
  robot::ByteView view{buffer, buffer->data() + 2, 62};
  std::promise<const std::uint8_t*> first, second;
  ASSERT_FALSE(bus->On("f", [&](const std::any& d) { first.set_value(std::any_cast<robot::ByteView>(d).data); }));
  ASSERT_FALSE(bus->On("f", [&](const std::any& d) { second.set_value(std::any_cast<robot::ByteView>(d).data); }));
  std::weak_ptr<std::vector<std::uint8_t>> alive = buffer;
  bus->Publish("f", view);
  view = {};
  buffer.reset();
  auto f1 = first.get_future(), f2 = second.get_future();
  ASSERT_EQ(f1.wait_for(10s), std::future_status::ready);
  ASSERT_EQ(f2.wait_for(10s), std::future_status::ready);
  const std::uint8_t* p1 = f1.get();
  EXPECT_EQ(p1, f2.get());
  // The view kept the buffer alive until both handlers had it.
  EXPECT_NE(p1, nullptr);
}

TEST(EventBus, OnceRunsForTheFirstEventOnly) {
  auto bus = robot::EventBus::New();
  Seen once, always;
  ASSERT_FALSE(bus->Once("e", [&](const std::any& d) { once.add(std::any_cast<int>(d)); }));
  ASSERT_FALSE(bus->On("e", [&](const std::any& d) { always.add(std::any_cast<int>(d)); }));
  for (int i = 0; i < 30; ++i) bus->Publish("e", i);
  ASSERT_TRUE(always.waitFor(30));
  EXPECT_EQ(once.get(), std::vector<int>{0});
}

TEST(EventBus, WithdrawnQueueGetsNothingMore) {
  auto bus = robot::EventBus::New();
  auto queue = bus->Subscribe();
  auto probe = bus->Subscribe();
  bus->Publish("e", 1);
  ASSERT_TRUE(probe->Pop().has_value());
  bus->Unsubscribe(queue);
  bus->Publish("e", 2);
  ASSERT_TRUE(probe->Pop().has_value());
  auto kept = queue->Pop();
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(std::any_cast<int>((*kept)->data), 1);
  EXPECT_FALSE(queue->Pop().has_value()) << "withdrawn and empty: the end";
}

// A held bus keeps what is published until the release, then hands it out in
// order to the handlers registered by then, as if they had been there all
// along; names nobody handles go nowhere.
TEST(EventBus, HeldEventsReachTheHandlersRegisteredBeforeTheRelease) {
  auto bus = robot::EventBus::New();
  bus->Hold();
  const std::vector<std::string> names = {"c", "v", "v", "x", "v", "c", "v"};
  for (std::size_t i = 0; i < names.size(); ++i) bus->Publish(names[i], static_cast<int>(i));
  Seen c, v;
  ASSERT_FALSE(bus->On("c", [&](const std::any& d) { c.add(std::any_cast<int>(d)); }));
  ASSERT_FALSE(bus->On("v", [&](const std::any& d) { v.add(std::any_cast<int>(d)); }));
  bus->Release();
  bus->Publish("c", 7);
  ASSERT_TRUE(c.waitFor(3));
  ASSERT_TRUE(v.waitFor(4));
  EXPECT_EQ(c.get(), (std::vector<int>{0, 5, 7}));
  EXPECT_EQ(v.get(), (std::vector<int>{1, 2, 4, 6}));
}

TEST(EventBus, HeldEventsWithoutAHandlerAreDroppedAtTheRelease) {
  auto bus = robot::EventBus::New();
  bus->Hold();
  bus->Publish("x", 1);
  bus->Release();
  WaitUntilHandedOut(*bus);
  Seen seen;
  ASSERT_FALSE(bus->On("x", [&](const std::any& d) { seen.add(std::any_cast<int>(d)); }));
  bus->Publish("x", 2);
  ASSERT_TRUE(seen.waitFor(1));
  EXPECT_EQ(seen.get(), std::vector<int>{2});
}

TEST(EventBus, PublishingWaitsWhileTheHeldBusIsFull) {
  auto bus = robot::EventBus::New();
  bus->Hold();
  constexpr int kEvents = 40;
  std::atomic<int> published{0};
  std::thread publisher([&] {
    for (int i = 0; i < kEvents; ++i) {
      bus->Publish("v", i);
      published.fetch_add(1);
    }
  });
  // One event in the fan-out's hand and ten in the bus queue.
  ExpectPublishingStopsAt(published, 1 + 10);

  Seen seen;
  ASSERT_FALSE(bus->On("v", [&](const std::any& d) { seen.add(std::any_cast<int>(d)); }));
  bus->Release();
  publisher.join();
  ASSERT_TRUE(seen.waitFor(kEvents));
  std::vector<int> want(kEvents);
  for (int i = 0; i < kEvents; ++i) want[static_cast<std::size_t>(i)] = i;
  EXPECT_EQ(seen.get(), want);
}

TEST(EventBus, AHandlerWhoseThreadCannotStartIsNotRegisteredAndStopsNothing) {
  struct Case {
    const char* title;
    bool once;
  };
  for (const Case& c : {Case{"On", false}, Case{"Once", true}}) {
    auto bus = robot::EventBus::New();
    platform::Error err;
    {
      support::RefusedThreadStarts refused({"on a"});
      auto handler = [](const std::any&) { ADD_FAILURE() << "a refused handler ran"; };
      err = c.once ? bus->Once("a", handler) : bus->On("a", handler);
    }
    ASSERT_TRUE(err) << c.title;
    EXPECT_EQ(err.text(), support::RefusedStartText("on a")) << c.title;
    // Far more events than a queue holds: a queue left behind for the
    // refused handler would fill and stop the fan-out.
    Seen b;
    ASSERT_FALSE(bus->On("b", [&](const std::any& d) { b.add(std::any_cast<int>(d)); }));
    constexpr int kEvents = 10 * static_cast<int>(robot::kBusQueueCapacity);
    // Published on a thread of its own, which a stalled bus holds for good.
    std::thread([bus] {
      for (int i = 0; i < kEvents; ++i) bus->Publish(i % 2 ? "a" : "b", i);
    }).detach();
    ASSERT_TRUE(b.waitFor(kEvents / 2)) << c.title << ": the bus stalled";
  }
}

TEST(EventBus, ABusWithoutItsFanOutSaysSoAndTakesNoHandler) {
  std::shared_ptr<robot::EventBus> bus;
  {
    support::RefusedThreadStarts refused({"bus fan-out"});
    bus = robot::EventBus::New();
  }
  ASSERT_TRUE(bus->StartError());
  EXPECT_EQ(bus->StartError().text(), support::RefusedStartText("bus fan-out"));
  auto err = bus->On("a", [](const std::any&) {});
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), bus->StartError().text());
  EXPECT_FALSE(robot::EventBus::New()->StartError());
}

}  // namespace
