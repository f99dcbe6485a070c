/*
 * Implements the shared fuzz helpers: an exit when the isolation probe reports a problem, an abort
 * that libFuzzer keeps as a crash, and an event drain whose detached thread moves popped events
 * into a recorder-guarded deque that Next takes from the front.
 */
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
    // _Exit skips atexit handlers and static destructors before ending with status 1.
    std::_Exit(1);
  }
}

void Fail(const std::string& what) {
  std::fprintf(stderr, "fuzz oracle: %s\n", what.c_str());
  std::fflush(stderr);
  std::abort();
}

EventDrain& EventDrain::New(const std::shared_ptr<drone::Driver>& d) {
  // The drain is never deleted, since the detached thread uses it for the process's life.
  auto* drain = new EventDrain(d->Subscribe());
  std::thread([drain] { drain->run(); }).detach();
  return *drain;
}

EventDrain::EventDrain(std::shared_ptr<robot::SubscriberQueue> queue)
    : queue_(std::move(queue)) {}

void EventDrain::run() {
  // The loop ends only when Pop yields an empty optional, and events are appended in order, so
  // Next returns them oldest first.
  while (auto e = queue_->Pop()) {
    events_.Update([&](std::deque<robot::EventPtr>& all) { all.push_back(std::move(*e)); });
  }
}

std::optional<robot::EventPtr> EventDrain::Next(std::chrono::milliseconds bound) {
  // e stays empty unless the second lambda runs, so an empty result means no event was taken.
  std::optional<robot::EventPtr> e;
  events_.WaitAndUpdate([](const std::deque<robot::EventPtr>& all) { return !all.empty(); },
                        [&](std::deque<robot::EventPtr>& all) {
                          e = std::move(all.front());
                          all.pop_front();
                        },
                        bound);
  return e;
}

}  // namespace fuzz
