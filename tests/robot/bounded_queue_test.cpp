#include "robot/bounded_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

#include "bus_test_util.h"
#include "support/one_cpu.h"

namespace {

using namespace std::chrono_literals;
using bustest::Eventually;
using bustest::kPatience;
using bustest::StaysFor;
using Queue = robot::BoundedQueue<int>;

// Items below zero are the ones the consumer passes over.
std::function<bool(const int&)> negativesPassedOver() {
  return [](const int& v) { return v < 0; };
}

// One Pop on a thread of its own.
std::future<std::optional<int>> popAsync(Queue& q) {
  return std::async(std::launch::async, [&q] { return q.Pop(); });
}

TEST(BoundedQueue, HoldsItsCapacityThenPushWaitsForAFreeSlot) {
  for (std::size_t capacity : {1u, 3u, 10u}) {
    Queue q(capacity);
    for (std::size_t i = 0; i < capacity; ++i) ASSERT_TRUE(q.Push(static_cast<int>(i)));
    EXPECT_EQ(q.Size(), capacity);
    EXPECT_FALSE(q.HasRoom());

    std::atomic<bool> pushed{false};
    auto extra = std::async(std::launch::async, [&] {
      const bool ok = q.Push(static_cast<int>(capacity));
      pushed = true;
      return ok;
    });
    ASSERT_TRUE(Eventually([&] { return q.ProducerWaiting(); })) << capacity;
    EXPECT_FALSE(pushed.load()) << "a Push into a full queue returned";

    ASSERT_EQ(q.Pop(), std::optional<int>(0));
    ASSERT_EQ(extra.wait_for(kPatience), std::future_status::ready) << "the freed slot woke nobody";
    EXPECT_TRUE(extra.get());
    EXPECT_EQ(q.Size(), capacity);
    for (std::size_t i = 1; i <= capacity; ++i) {
      EXPECT_EQ(q.Pop(), std::optional<int>(static_cast<int>(i))) << "first in, first out";
    }
    EXPECT_TRUE(q.HasRoom());
  }
}

TEST(BoundedQueue, CloseWakesEveryWaitingConsumer) {
  for (int consumers : {1, 2, 3}) {
    Queue q(4);
    std::atomic<int> waiting{0};
    std::vector<std::future<std::optional<int>>> popped;
    for (int i = 0; i < consumers; ++i) {
      popped.push_back(std::async(std::launch::async, [&] {
        ++waiting;
        return q.Pop();
      }));
    }
    ASSERT_TRUE(Eventually([&] { return waiting.load() == consumers && q.ConsumerWaiting(); }));
    // Every one of them must be inside Pop before the Close.
    ASSERT_TRUE(StaysFor([&] { return q.ConsumerWaiting(); }, 50ms));
    q.Close();
    for (auto& p : popped) {
      ASSERT_EQ(p.wait_for(kPatience), std::future_status::ready) << consumers << " consumers";
      EXPECT_EQ(p.get(), std::nullopt);
    }
  }
}

// The consumer waits on the empty queue before every item, so that each
// Push has to wake it: a lost wake stalls the exchange. On one CPU the
// consumer is woken on its producer's CPU each time, and may give it way.
TEST(BoundedQueue, AConsumerWokenForEveryItemGetsThemAllInOrder) {
  constexpr int kItems = 3000;
  auto exchange = [] {
    Queue q(10);
    auto consumer = std::async(std::launch::async, [&] {
      for (int i = 0; i < kItems; ++i) {
        if (q.Pop() != std::optional<int>(i)) return i;
      }
      return kItems;
    });
    for (int i = 0; i < kItems; ++i) {
      if (!Eventually([&] { return q.ConsumerWaiting(); })) break;
      q.Push(i);
    }
    if (consumer.wait_for(kPatience) != std::future_status::ready) {
      q.Close();
      consumer.wait();
      return -1;
    }
    return consumer.get();
  };
  EXPECT_EQ(exchange(), kItems) << "on every CPU";
#ifdef __linux__
  int onOne = 0;
  // The consumer that the exchange starts inherits the pin.
  ASSERT_TRUE(support::RunOnOneCpu([&] { onOne = exchange(); }));
  EXPECT_EQ(onOne, kItems) << "on one CPU";
#endif
}

TEST(BoundedQueue, CloseWakesAWaitingProducerAndLeavesTheRestToDrain) {
  Queue q(2);
  ASSERT_TRUE(q.Push(1));
  ASSERT_TRUE(q.Push(2));
  auto blocked = std::async(std::launch::async, [&] { return q.Push(3); });
  ASSERT_TRUE(Eventually([&] { return q.ProducerWaiting(); }));
  q.Close();
  ASSERT_EQ(blocked.wait_for(kPatience), std::future_status::ready);
  EXPECT_FALSE(blocked.get()) << "the item pushed into a closed queue was taken";
  EXPECT_FALSE(q.Push(4));
  EXPECT_TRUE(q.HasRoom()) << "a closed queue never makes a Push wait";
  EXPECT_EQ(q.Size(), 2u);
  EXPECT_EQ(q.Pop(), std::optional<int>(1));
  EXPECT_EQ(q.Pop(), std::optional<int>(2));
  EXPECT_EQ(q.Pop(), std::nullopt);
}

// Where a pushed item goes, by what the consumer is doing and whether it
// would pass the item over.
TEST(BoundedQueue, QueuesAnItemUnlessAnIdleConsumerWouldPassItOver) {
  struct Case {
    const char* what;
    bool consumerWaits;   // in Pop on the empty queue, or busy elsewhere
    bool hasPassOver;     // the queue knows what its consumer passes over
    int item;
    bool queued;
  };
  const Case cases[] = {
      {"idle consumer, item it takes", true, true, 7, true},
      {"idle consumer, item it passes over", true, true, -7, false},
      {"busy consumer, item it passes over", false, true, -7, true},
      {"busy consumer, item it takes", false, true, 7, true},
      {"idle consumer, no pass-over rule", true, false, -7, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Queue q(3, c.hasPassOver ? negativesPassedOver() : nullptr);
    if (!c.consumerWaits) {
      ASSERT_TRUE(q.Push(c.item));
      ASSERT_EQ(q.Size(), 1u) << "not queued";
      EXPECT_EQ(q.Pop(), std::optional<int>(c.item));
      continue;
    }
    auto popped = popAsync(q);
    ASSERT_TRUE(Eventually([&] { return q.ConsumerWaiting(); }));
    ASSERT_TRUE(q.Push(c.item));
    if (c.queued) {
      ASSERT_EQ(popped.wait_for(kPatience), std::future_status::ready) << "the consumer slept on";
      EXPECT_EQ(popped.get(), std::optional<int>(c.item));
      continue;
    }
    // Not queued, and the consumer was left asleep: it still waits, and the
    // next item it takes is the first thing it sees.
    EXPECT_EQ(q.Size(), 0u);
    EXPECT_TRUE(q.ConsumerWaiting()) << "woken for an item it passes over";
    ASSERT_TRUE(q.Push(8));
    ASSERT_EQ(popped.wait_for(kPatience), std::future_status::ready);
    EXPECT_EQ(popped.get(), std::optional<int>(8));
  }
}

TEST(BoundedQueue, PassedOverItemsFillTheQueueWhileTheConsumerIsBusy) {
  // A busy consumer still holds its producers back with items it will only
  // pass over: the queue fills and the next Push waits.
  Queue q(3, negativesPassedOver());
  for (int i = 1; i <= 3; ++i) ASSERT_TRUE(q.Push(-i));
  EXPECT_FALSE(q.HasRoom());
  auto blocked = std::async(std::launch::async, [&] { return q.Push(-4); });
  ASSERT_TRUE(Eventually([&] { return q.ProducerWaiting(); }));
  EXPECT_TRUE(StaysFor([&] { return blocked.wait_for(0s) != std::future_status::ready; }));
  EXPECT_EQ(q.Pop(), std::optional<int>(-1));
  ASSERT_EQ(blocked.wait_for(kPatience), std::future_status::ready);
  EXPECT_TRUE(blocked.get());
  EXPECT_EQ(q.Size(), 3u);
}

}  // namespace
