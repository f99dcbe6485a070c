#include "fuzz_support.h"

#include <thread>

#include "platform/udp.h"

namespace fuzz {
namespace {

// The same probe as the test suite's: a route beyond the machine means the
// namespace is not private, and 192.168.10.1 must be an address of our own.
const char* IsolationProblem() {
  auto outside = platform::ResolveUdpAddr("1.1.1.1:53");
  if (outside.err) return "cannot resolve the probe address";
  // A UDP connect() probe sends nothing; it only asks the routing table.
  if (platform::HasRouteTo(outside.value)) {
    return "this network has a route beyond the machine";
  }
  auto drone = platform::ResolveUdpAddr("192.168.10.1:0");
  if (drone.err) return "cannot resolve 192.168.10.1";
  auto sock = platform::UdpSocket::Listen(drone.value);
  if (sock.err) return "192.168.10.1 is not a local address here";
  sock.value->Close();
  return nullptr;
}

}  // namespace

void RequireIsolatedNetwork() {
  if (const char* problem = IsolationProblem()) {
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
