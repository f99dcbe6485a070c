#include "robot/event_bus.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "support/thread_starts.h"
#include "bus_test_util.h"

#ifdef __linux__
#include <sys/syscall.h>
#include <unistd.h>

#include <fstream>
#endif

namespace {

using namespace std::chrono_literals;

using bustest::Eventually;
using bustest::Gate;
using bustest::Seen;
using bustest::StaysFor;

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
  bustest::CountingPublisher publisher(*bus, "v", kEvents);
  const std::atomic<int>& published = publisher.published;
  // One event in the blocked handler, ten in its queue, one held by the
  // fan-out and ten in the bus queue: the 23rd publication must wait.
  ExpectPublishingStopsAt(published, 1 + 10 + 1 + 10);

  releaseHandler.set_value();
  publisher.join();
  ASSERT_TRUE(seen.waitFor(kEvents));
  EXPECT_EQ(seen.get(), bustest::upTo(kEvents));
  EXPECT_TRUE(other.get().empty());
}

// The fan-out may let publishers that wait for room in the bus queue sleep on
// while it hands out, but never while it waits itself: the slot that one
// event's hand-out frees reaches a waiting publisher before the fan-out
// waits on the next full subscriber queue.
TEST(EventBus, AWaitingPublisherGetsEachFreedSlotBeforeTheFanOutWaits) {
  auto bus = robot::EventBus::New();
  std::mutex mutex;
  std::condition_variable cv;
  int permits = 0;  // guarded by mutex: handler calls that may finish
  Seen seen;
  ASSERT_FALSE(bus->On("v", [&](const std::any& d) {
    std::unique_lock lock(mutex);
    cv.wait(lock, [&] { return permits > 0; });
    --permits;
    lock.unlock();
    seen.add(std::any_cast<int>(d));
  }));
  auto grant = [&](int n) {
    std::lock_guard lock(mutex);
    permits += n;
    cv.notify_all();
  };

  constexpr int kEvents = 40;
  bustest::CountingPublisher publisher(*bus, "v", kEvents);
  const std::atomic<int>& published = publisher.published;
  ExpectPublishingStopsAt(published, 1 + 10 + 1 + 10);
  // Each call that finishes frees one slot all the way back to the
  // publisher, and no more: the fan-out waits again at once.
  for (int step = 1; step <= 3; ++step) {
    grant(1);
    const int want = 22 + step;
    EXPECT_TRUE(Eventually([&] { return published.load() >= want; })) << "after call " << step;
    EXPECT_TRUE(StaysFor([&] { return published.load() == want; })) << "after call " << step;
  }

  grant(kEvents);
  publisher.join();
  ASSERT_TRUE(seen.waitFor(kEvents));
  EXPECT_EQ(seen.get(), bustest::upTo(kEvents));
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
// along; names nobody handles go nowhere. (More of the hold in
// event_bus_hold_test.cpp.)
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

TEST(EventBus, OrderHoldsWhilePublishingSwitchesBetweenPaths) {
  // While the handlers keep up, each publisher hands its event out itself;
  // each stall makes events queue up for the fan-out thread, and once the
  // queue has drained the publishers take over again.
  auto bus = robot::EventBus::New();
  constexpr int kEvents = 600;
  const int stalls[] = {50, 250, 251, 450};
  Gate gates[4];
  Seen slow, fast;
  ASSERT_FALSE(bus->On("e", [&](const std::any& d) {
    const int v = std::any_cast<int>(d);
    for (std::size_t i = 0; i < 4; ++i) {
      if (v == stalls[i]) gates[i].pass();
    }
    slow.add(v);
  }));
  ASSERT_FALSE(bus->On("e", [&](const std::any& d) { fast.add(std::any_cast<int>(d)); }));

  bustest::CountingPublisher publisher(*bus, "e", kEvents);
  const std::atomic<int>& published = publisher.published;
  for (std::size_t i = 0; i < 4; ++i) {
    ASSERT_TRUE(gates[i].waitForArrival()) << "stall " << stalls[i];
    // The stalled event, a full handler queue, one event in the hand-out and
    // a full bus queue: the publisher waits.
    const int bound = stalls[i] + 1 + 10 + 1 + 10;
    ASSERT_TRUE(Eventually([&] { return published.load() >= std::min(bound, kEvents); }));
    EXPECT_LE(published.load(), bound);
    gates[i].open();
  }
  publisher.join();
  ASSERT_TRUE(slow.waitFor(kEvents));
  ASSERT_TRUE(fast.waitFor(kEvents));
  EXPECT_EQ(slow.get(), bustest::upTo(kEvents));
  EXPECT_EQ(fast.get(), bustest::upTo(kEvents));
}

TEST(EventBus, EachHandlerRunsOnAThreadOfItsOwnOneEventAfterTheOther) {
  auto bus = robot::EventBus::New();
  constexpr int kPublishers = 3, kEach = 300;
  struct Probe {
    std::mutex mutex;
    std::set<std::thread::id> threads;  // guarded by mutex
    std::atomic<int> inside{0};
    std::atomic<bool> overlapped{false};
    Seen seen;
  };
  Probe probes[3];
  const char* names[3] = {"a", "a", "b"};
  for (int h = 0; h < 3; ++h) {
    Probe& p = probes[h];
    ASSERT_FALSE(bus->On(names[h], [&p](const std::any& d) {
      if (p.inside.fetch_add(1) != 0) p.overlapped = true;
      {
        std::lock_guard lock(p.mutex);
        p.threads.insert(std::this_thread::get_id());
      }
      // Long enough for a second call to come in, if one could.
      const auto until = std::chrono::steady_clock::now() + 20us;
      while (std::chrono::steady_clock::now() < until) {
      }
      p.inside.fetch_sub(1);
      p.seen.add(std::any_cast<int>(d));
    }));
  }
  std::vector<std::thread> publishers;
  std::set<std::thread::id> publisherIds;
  for (int t = 0; t < kPublishers; ++t) {
    publishers.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) bus->Publish(i % 2 ? "b" : "a", t * kEach + i);
    });
    publisherIds.insert(publishers.back().get_id());
  }
  for (auto& t : publishers) t.join();
  const std::size_t perName = kPublishers * kEach / 2;
  std::set<std::thread::id> handlerIds;
  for (auto& p : probes) {
    ASSERT_TRUE(p.seen.waitFor(perName));
    EXPECT_FALSE(p.overlapped.load()) << "two calls of one handler overlapped";
    std::lock_guard lock(p.mutex);
    ASSERT_EQ(p.threads.size(), 1u) << "a handler moved between threads";
    EXPECT_EQ(publisherIds.count(*p.threads.begin()), 0u) << "a handler ran on a publisher";
    handlerIds.insert(*p.threads.begin());
    // Each publisher's events in its order.
    std::vector<int> last(kPublishers, -1);
    for (int v : p.seen.get()) {
      EXPECT_GT(v, last[static_cast<std::size_t>(v / kEach)]);
      last[static_cast<std::size_t>(v / kEach)] = v;
    }
  }
  EXPECT_EQ(handlerIds.size(), 3u) << "handlers share a thread";
  EXPECT_EQ(probes[0].seen.get(), probes[1].seen.get()) << "two handlers of one name disagree";
}

TEST(EventBus, OtherNamesTakeASlotWhileTheHandlerIsBusy) {
  // "c" is stuck in its handler, so the "v" events it would pass over pile
  // up in its queue; once it is full the hand-out and then the publisher
  // wait, however quick the "v" handler is.
  auto bus = robot::EventBus::New();
  Gate gate;
  Seen c, v;
  ASSERT_FALSE(bus->On("c", [&](const std::any& d) {
    gate.pass();
    c.add(std::any_cast<int>(d));
  }));
  ASSERT_FALSE(bus->On("v", [&](const std::any& d) { v.add(std::any_cast<int>(d)); }));
  bus->Publish("c", -1);
  ASSERT_TRUE(gate.waitForArrival());

  constexpr int kEvents = 100;
  bustest::CountingPublisher publisher(*bus, "v", kEvents);
  const std::atomic<int>& published = publisher.published;
  // Ten in the queue of "c", one in the hand-out, ten in the bus queue.
  constexpr int kInFlight = 10 + 1 + 10;
  ASSERT_TRUE(Eventually([&] { return published.load() >= kInFlight; }));
  EXPECT_TRUE(StaysFor([&] { return published.load() == kInFlight; })) << "publishing did not wait";
  EXPECT_TRUE(v.waitFor(10));
  EXPECT_EQ(v.get().size(), 10u) << "the hand-out went past the full queue";

  gate.open();
  publisher.join();
  ASSERT_TRUE(v.waitFor(kEvents));
  EXPECT_EQ(v.get(), bustest::upTo(kEvents));
  EXPECT_EQ(c.get(), std::vector<int>{-1});
}

#ifdef __linux__
// The context switches of one of this process's threads so far.
long switchesOf(long tid) {
  std::ifstream status("/proc/self/task/" + std::to_string(tid) + "/status");
  long total = 0;
  for (std::string line; std::getline(status, line);) {
    if (line.rfind("voluntary_ctxt_switches:", 0) == 0 ||
        line.rfind("nonvoluntary_ctxt_switches:", 0) == 0) {
      total += std::stol(line.substr(line.find(':') + 1));
    }
  }
  return total;
}

TEST(EventBus, AHandlerWaitingOnItsEmptyQueueSleepsThroughOtherNames) {
  auto bus = robot::EventBus::New();
  std::atomic<long> cThread{0};
  Seen c, v;
  ASSERT_FALSE(bus->On("c", [&](const std::any& d) {
    cThread = static_cast<long>(::syscall(SYS_gettid));
    c.add(std::any_cast<int>(d));
  }));
  ASSERT_FALSE(bus->On("v", [&](const std::any& d) { v.add(std::any_cast<int>(d)); }));
  bus->Publish("c", 0);
  ASSERT_TRUE(c.waitFor(1));
  // Back in its wait: the thread of "c" no longer runs.
  long before = -1;
  ASSERT_TRUE(Eventually([&] {
    const long now = switchesOf(cThread);
    const bool settled = now == before;
    before = now;
    return settled && StaysFor([&] { return switchesOf(cThread) == now; }, 20ms);
  }));

  constexpr int kEvents = 200;
  for (int i = 0; i < kEvents; ++i) bus->Publish("v", i);
  ASSERT_TRUE(v.waitFor(kEvents));
  EXPECT_EQ(switchesOf(cThread), before) << "woken for events it passes over";

  bus->Publish("c", 1);
  ASSERT_TRUE(c.waitFor(2));
  EXPECT_EQ(c.get(), (std::vector<int>{0, 1}));
}
#endif

}  // namespace
