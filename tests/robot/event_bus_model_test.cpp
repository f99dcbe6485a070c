// A random mix of publishers, handlers and stalls, checked against a model
// of the bus: one order of all events, which every subscriber queue sees;
// each handler gets exactly its name's events in that order, one call after
// the other; each publisher's events keep their order; and no more events
// get past a stalled queue than the queues can hold.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "bus_test_util.h"
#include "robot/event_bus.h"

namespace {

using bustest::kPatience;

struct Tag {
  int publisher = 0;
  int index = 0;
  bool operator==(const Tag&) const = default;
};

// Busy-waits for up to `maxUs` microseconds now and then: a consumer that is
// slow at random moments, which makes queues fill and empty.
class Staller {
 public:
  Staller(std::uint32_t seed, int percent, int maxUs)
      : bits_(seed), percent_(percent), maxUs_(maxUs) {}
  void maybeStall() {
    if (static_cast<int>(bits_() % 100) >= percent_) return;
    const auto until = std::chrono::steady_clock::now() +
                       std::chrono::microseconds(bits_() % static_cast<std::uint32_t>(maxUs_));
    while (std::chrono::steady_clock::now() < until) {
    }
  }

 private:
  std::mt19937 bits_;
  int percent_, maxUs_;
};

std::uint32_t seedFrom(std::mt19937& bits) { return static_cast<std::uint32_t>(bits()); }

struct HandlerLog {
  std::string name;
  std::mutex mutex;
  std::vector<Tag> got;  // guarded by mutex
  std::atomic<int> inside{0};
  std::atomic<bool> overlapped{false};
};

void runMix(std::uint32_t seed) {
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 bits(seed);
  auto bus = robot::EventBus::New();
  const std::vector<std::string> names = {"a", "b", "c", "d"};  // "d" has no handler

  // Every event, as the bus orders them, from a queue of its own whose
  // consumer stalls now and then too.
  auto probe = bus->Subscribe();

  // Handlers: two of "a", one each of "b" and "c", stalling at random.
  std::vector<std::unique_ptr<HandlerLog>> logs;
  for (const char* n : {"a", "a", "b", "c"}) {
    logs.push_back(std::make_unique<HandlerLog>());
    HandlerLog& log = *logs.back();
    log.name = n;
    auto staller = std::make_shared<Staller>(seedFrom(bits), 5 + static_cast<int>(bits() % 10), 400);
    ASSERT_FALSE(bus->On(n, [&log, staller](const std::any& d) {
      if (log.inside.fetch_add(1) != 0) log.overlapped = true;
      staller->maybeStall();
      log.inside.fetch_sub(1);
      // Last: once the test has seen every event, the log may go.
      std::lock_guard lock(log.mutex);
      log.got.push_back(std::any_cast<Tag>(d));
    }));
  }

  constexpr int kPublishers = 3;
  constexpr int kEach = 300;
  constexpr int kTotal = kPublishers * kEach;
  std::atomic<int> completed{0};
  std::vector<std::vector<std::string>> plan(kPublishers);
  for (auto& p : plan) {
    for (int i = 0; i < kEach; ++i) p.push_back(names[bits() % names.size()]);
  }

  // The probe's consumer: records the order and checks, at each event it
  // takes, that no more publishes have completed than can be held between
  // it and the publishers: its queue, the event in the hand-out and the bus
  // queue.
  std::vector<std::pair<std::string, Tag>> order;
  std::atomic<bool> overrun{false};
  std::thread consumer([&, stall = Staller(seedFrom(bits), 10, 300)]() mutable {
    const int capacity = static_cast<int>(robot::kBusQueueCapacity);
    while (static_cast<int>(order.size()) < kTotal) {
      auto e = probe->Pop();
      if (!e) return;
      order.emplace_back((*e)->name, std::any_cast<Tag>((*e)->data));
      const int taken = static_cast<int>(order.size());
      if (completed.load() > taken + capacity + 1 + capacity) overrun = true;
      stall.maybeStall();
    }
  });

  std::vector<std::thread> publishers;
  for (int p = 0; p < kPublishers; ++p) {
    publishers.emplace_back([&, p, stall = Staller(seedFrom(bits), 3, 200)]() mutable {
      for (int i = 0; i < kEach; ++i) {
        bus->Publish(plan[static_cast<std::size_t>(p)][static_cast<std::size_t>(i)], Tag{p, i});
        completed.fetch_add(1);
        stall.maybeStall();
      }
    });
  }
  for (auto& t : publishers) t.join();
  consumer.join();
  EXPECT_FALSE(overrun.load()) << "more events got past a stalled queue than the queues hold";

  // The model: the probe's order holds every event once, each publisher's
  // in its order.
  ASSERT_EQ(order.size(), static_cast<std::size_t>(kTotal));
  std::vector<int> next(kPublishers, 0);
  for (const auto& [name, tag] : order) {
    ASSERT_EQ(tag.index, next[static_cast<std::size_t>(tag.publisher)]) << "publisher " << tag.publisher;
    ++next[static_cast<std::size_t>(tag.publisher)];
    EXPECT_EQ(name, plan[static_cast<std::size_t>(tag.publisher)][static_cast<std::size_t>(tag.index)]);
  }
  // Each handler: its name's events, in the probe's order.
  for (const auto& log : logs) {
    std::vector<Tag> want;
    for (const auto& [name, tag] : order) {
      if (name == log->name) want.push_back(tag);
    }
    ASSERT_TRUE(bustest::Eventually([&] {
      std::lock_guard lock(log->mutex);
      return log->got.size() >= want.size();
    })) << "handler of " << log->name;
    std::lock_guard lock(log->mutex);
    EXPECT_TRUE(log->got == want) << "handler of " << log->name << " saw another order or set";
    EXPECT_FALSE(log->overlapped.load()) << "handler of " << log->name << " ran twice at once";
  }
  bus->Unsubscribe(probe);
}

TEST(EventBusModel, RandomMixOfPublishersHandlersAndStalls) {
  for (std::uint32_t seed : {1u, 2u, 3u, 20261215u}) runMix(seed);
}

}  // namespace
