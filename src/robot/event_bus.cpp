#include "robot/event_bus.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/thread.h"

namespace robot {

struct EventBus::State {
  BoundedQueue<EventPtr> busQueue{kBusQueueCapacity};

  mutable std::mutex registryMutex;
  std::map<std::string, std::string> names;  // guarded by registryMutex

  // Held by the fan-out thread over each event's hand-out, including any wait
  // for a full subscriber queue.
  std::mutex tableMutex;
  std::vector<std::shared_ptr<SubscriberQueue>> subscribers;  // guarded by tableMutex

  // Lets the fan-out thread wait, before it hands out the event it took,
  // while the bus is held.
  std::mutex holdMutex;
  std::condition_variable released;
  bool held = false;  // guarded by holdMutex

  // Why the fan-out thread is not running; set in New, never changed after.
  platform::Error fanOutError;
};

namespace {

void fanOut(const std::shared_ptr<EventBus::State>& state) {
  while (auto event = state->busQueue.Pop()) {
    // While the bus is held this event waits in hand, as it would for a
    // full subscriber queue, and the bus queue behind it fills up.
    {
      std::unique_lock lock(state->holdMutex);
      state->released.wait(lock, [&] { return !state->held; });
    }
    std::lock_guard lock(state->tableMutex);
    for (const auto& queue : state->subscribers) queue->Push(*event);
  }
}

}  // namespace

EventBus::EventBus(std::shared_ptr<State> state) : state_(std::move(state)) {}

std::shared_ptr<EventBus> EventBus::New() {
  auto state = std::make_shared<State>();
  // Never joined: the bus lives as long as the process.
  state->fanOutError = platform::StartThread("bus fan-out", [state] { fanOut(state); });
  return std::shared_ptr<EventBus>(new EventBus(std::move(state)));
}

void EventBus::AddEvent(const std::string& name) {
  std::lock_guard lock(state_->registryMutex);
  state_->names[name] = name;
}

void EventBus::DeleteEvent(const std::string& name) {
  std::lock_guard lock(state_->registryMutex);
  state_->names.erase(name);
}

std::string EventBus::Event(const std::string& name) const {
  std::lock_guard lock(state_->registryMutex);
  auto it = state_->names.find(name);
  return it == state_->names.end() ? std::string() : it->second;
}

std::map<std::string, std::string> EventBus::Events() const {
  std::lock_guard lock(state_->registryMutex);
  return state_->names;
}

platform::Error EventBus::On(const std::string& name, Handler handler) {
  return startHandler(name, std::move(handler), false);
}

platform::Error EventBus::Once(const std::string& name, Handler handler) {
  return startHandler(name, std::move(handler), true);
}

platform::Error EventBus::StartError() const { return state_->fanOutError; }

void EventBus::Publish(const std::string& name, std::any data) {
  state_->busQueue.Push(
      std::make_shared<const robot::Event>(robot::Event{name, std::move(data)}));
}

void EventBus::Hold() {
  std::lock_guard lock(state_->holdMutex);
  state_->held = true;
}

void EventBus::Release() {
  {
    std::lock_guard lock(state_->holdMutex);
    state_->held = false;
  }
  state_->released.notify_all();
}

std::shared_ptr<SubscriberQueue> EventBus::Subscribe() {
  return subscribe(std::make_shared<SubscriberQueue>(kBusQueueCapacity));
}

std::shared_ptr<SubscriberQueue> EventBus::subscribe(
    std::shared_ptr<SubscriberQueue> queue) {
  std::lock_guard lock(state_->tableMutex);
  state_->subscribers.push_back(queue);
  return queue;
}

void EventBus::Unsubscribe(const std::shared_ptr<SubscriberQueue>& queue) {
  // Closing first releases a fan-out thread that may be waiting, under the
  // table lock, for room in this very queue; otherwise a consumer that
  // withdraws its own full queue would wait for the lock forever.
  queue->Close();
  std::lock_guard lock(state_->tableMutex);
  auto& subs = state_->subscribers;
  subs.erase(std::remove(subs.begin(), subs.end(), queue), subs.end());
}

platform::Error EventBus::startHandler(const std::string& name, Handler handler,
                                       bool once) {
  // Without a fan-out no event would ever reach the handler.
  if (state_->fanOutError) return state_->fanOutError;
  // The handler's thread passes over every other name, so only its own
  // events need it at once (the rest wake it in batches).
  auto queue = subscribe(std::make_shared<SubscriberQueue>(
      kBusQueueCapacity, [name](const EventPtr& e) { return e->name == name; }));
  EventBus self(state_);
  // Never joined: a handler runs until the process ends (or, for Once, until
  // its one event).
  auto err = platform::StartThread(
      "on " + name, [self, queue, name, handler = std::move(handler), once]() mutable {
        while (auto event = queue->Pop()) {
          if ((*event)->name != name) continue;
          handler((*event)->data);
          if (once) {
            self.Unsubscribe(queue);
            return;
          }
        }
      });
  // A queue that nobody reads would stop the fan-out once it is full.
  if (err) Unsubscribe(queue);
  return err;
}

}  // namespace robot
