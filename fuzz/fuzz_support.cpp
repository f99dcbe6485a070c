#include "fuzz_support.h"

#include <thread>

#include "support/isolation_probe.h"

namespace fuzz {

void RequireIsolatedNetwork() {
  if (const char* problem = support::FindIsolationProblem()) {
    std::fprintf(stderr,
                 "refusing to open sockets outside a private network "
                 "namespace: %s (run through scripts/in-netns)\n",
                 problem);
    std::fflush(stderr);
    std::_Exit(1);
  }
}

void Fail(const std::string& what) {
  std::fprintf(stderr, "fuzz oracle: %s\n", what.c_str());
  std::fflush(stderr);
  std::abort();
}

EventDrain& EventDrain::New(const std::shared_ptr<drone::Driver>& d) {
  auto* drain = new EventDrain(d->Subscribe());
  std::thread([drain] { drain->run(); }).detach();
  return *drain;
}

EventDrain::EventDrain(std::shared_ptr<robot::SubscriberQueue> queue)
    : queue_(std::move(queue)) {}

void EventDrain::run() {
  while (auto e = queue_->Pop()) {
    {
      std::lock_guard lock(mutex_);
      events_.push_back(std::move(*e));
    }
    arrived_.notify_all();
  }
}

std::optional<robot::EventPtr> EventDrain::Next(std::chrono::milliseconds bound) {
  std::unique_lock lock(mutex_);
  if (!arrived_.wait_for(lock, bound, [&] { return !events_.empty(); })) {
    return std::nullopt;
  }
  auto e = std::move(events_.front());
  events_.pop_front();
  return e;
}

}  // namespace fuzz
