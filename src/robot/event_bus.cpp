#include "robot/event_bus.h"

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <utility>
#include <vector>

#include "platform/thread.h"

namespace robot {

struct EventBus::State {
  // The bus queue and whose turn it is to hand out.
  std::mutex queueMutex;
  std::deque<EventPtr> busQueue;  // guarded by queueMutex
  // An event whose publisher found a subscriber queue full; it is next, ahead
  // of busQueue, and goes to the fan-out thread. Guarded by queueMutex.
  EventPtr pending;
  // A thread (a publisher, the fan-out thread or Release) is handing out
  // events; the others leave theirs in busQueue. Guarded by queueMutex.
  bool handingOut = false;
  bool held = false;               // guarded by queueMutex
  std::size_t releasesWaiting = 0;  // guarded by queueMutex
  std::size_t publishersWaiting = 0;  // guarded by queueMutex
  // Slots that a turn of the fan-out thread has freed in the bus queue while
  // publishers waited for one, and that it has not told them of yet (see
  // FanOut). Guarded by queueMutex.
  std::size_t untoldRoom = 0;
  std::condition_variable roomInBusQueue;  // publishers, while it is full
  std::condition_variable fanOutWork;      // the fan-out thread
  std::condition_variable turnFree;        // Release, for handingOut or the hold's end

  mutable std::mutex registryMutex;
  std::map<std::string, std::string> names;  // guarded by registryMutex

  // Held over each event's hand-out, including any wait for a full
  // subscriber queue. Only a hand-out puts events into subscriber queues.
  std::mutex tableMutex;
  std::vector<std::shared_ptr<SubscriberQueue>> subscribers;  // guarded by tableMutex

  // Why the fan-out thread is not running; set in New, never changed after.
  platform::Error fanOutError;
};

namespace {

using State = EventBus::State;

// Whether the fan-out thread has an event it may hand out now.
bool FanOutHasWork(const State& s) {
  return !s.held && !s.handingOut && (s.pending || !s.busQueue.empty());
}

// Wakes a waiting publisher for each slot freed and not yet told of.
void TellRoom(State& s) {
  for (std::size_t n = std::min(s.untoldRoom, s.publishersWaiting); n > 0; --n) {
    s.roomInBusQueue.notify_one();
  }
  s.untoldRoom = 0;
}

enum class Tell { Now, Later };

// The next event of the bus queue, for the thread whose turn it is. The slot
// it frees is told to a waiting publisher now, or left for TellRoom.
EventPtr TakeNext(State& s, Tell tell) {
  if (s.pending) return std::exchange(s.pending, nullptr);
  EventPtr event = std::move(s.busQueue.front());
  s.busQueue.pop_front();
  if (s.publishersWaiting > 0) {
    ++s.untoldRoom;
    if (tell == Tell::Now) TellRoom(s);
  }
  return event;
}

// Ends a turn of handing out: whatever was queued meanwhile is the fan-out
// thread's, and a Release may be waiting for the turn.
void EndTurn(State& s) {
  s.handingOut = false;
  if (FanOutHasWork(s)) s.fanOutWork.notify_one();
  if (s.releasesWaiting > 0) s.turnFree.notify_all();
}

// Hands `event` to every subscriber queue, waiting while one is full.
void HandOut(State& s, const EventPtr& event) {
  std::lock_guard lock(s.tableMutex);
  for (const auto& queue : s.subscribers) queue->Push(event);
}

// Hands `event` out only if no subscriber queue would make it wait; a queue
// can only gain room while the table lock is held, so the check stands.
bool HandOutIfRoom(State& s, const EventPtr& event) {
  std::lock_guard lock(s.tableMutex);
  for (const auto& queue : s.subscribers) {
    if (!queue->HasRoom()) return false;
  }
  for (const auto& queue : s.subscribers) queue->Push(event);
  return true;
}

// Under a flood the bus queue is full and its publisher waits for every
// slot. Woken for each one, a publisher that shares this thread's CPU takes
// that CPU at once, puts in one event and sleeps again: two switches for
// every event. So a turn tells publishers of the room it made only every
// half queue, and before it waits: for a full subscriber queue, or, once the
// turn ends, for work. A waiting publisher is then never left waiting by a
// thread that waits itself.
void FanOut(const std::shared_ptr<State>& state) {
  State& s = *state;
  std::unique_lock lock(s.queueMutex);
  for (;;) {
    s.fanOutWork.wait(lock, [&] { return FanOutHasWork(s); });
    s.handingOut = true;
    do {
      EventPtr event = TakeNext(s, Tell::Later);
      lock.unlock();
      if (!HandOutIfRoom(s, event)) {
        lock.lock();
        TellRoom(s);
        lock.unlock();
        HandOut(s, event);
      }
      lock.lock();
      if (s.untoldRoom >= kBusQueueCapacity / 2) TellRoom(s);
    } while (!s.held && (s.pending || !s.busQueue.empty()));
    TellRoom(s);
    EndTurn(s);
  }
}

}  // namespace

EventBus::EventBus(std::shared_ptr<State> state) : state_(std::move(state)) {}

std::shared_ptr<EventBus> EventBus::New() {
  auto state = std::make_shared<State>();
  // Never joined: the bus lives as long as the process.
  state->fanOutError = platform::StartThread("bus fan-out", [state] { FanOut(state); });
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
  EventPtr event =
      std::make_shared<const robot::Event>(robot::Event{name, std::move(data)});
  State& s = *state_;
  std::unique_lock lock(s.queueMutex);
  if (s.busQueue.size() >= kBusQueueCapacity) {
    ++s.publishersWaiting;
    s.roomInBusQueue.wait(lock, [&] { return s.busQueue.size() < kBusQueueCapacity; });
    --s.publishersWaiting;
  }
  if (s.held || s.handingOut || s.pending || !s.busQueue.empty()) {
    s.busQueue.push_back(std::move(event));
    // A thread that is handing out takes it in its turn, without a wake.
    if (FanOutHasWork(s)) s.fanOutWork.notify_one();
    return;
  }
  s.handingOut = true;
  lock.unlock();
  const bool done = HandOutIfRoom(s, event);
  lock.lock();
  if (!done) s.pending = std::move(event);
  EndTurn(s);
}

void EventBus::Hold() {
  std::lock_guard lock(state_->queueMutex);
  state_->held = true;
}

void EventBus::Release() {
  State& s = *state_;
  std::unique_lock lock(s.queueMutex);
  if (!s.held) return;
  // A hand-out begun before the hold ends with its event. Several may wait
  // here at once: the first to get the turn ends the hold, and the others
  // then have nothing left to release.
  ++s.releasesWaiting;
  s.turnFree.wait(lock, [&] { return !s.held || !s.handingOut; });
  --s.releasesWaiting;
  if (!s.held) return;
  s.held = false;
  s.handingOut = true;
  if (s.releasesWaiting > 0) s.turnFree.notify_all();
  // What was held when the turn came; events that come later are the fan-out
  // thread's (or their publishers').
  std::size_t held = s.busQueue.size() + (s.pending ? 1 : 0);
  for (; held > 0; --held) {
    EventPtr event = TakeNext(s, Tell::Now);
    lock.unlock();
    HandOut(s, event);
    lock.lock();
  }
  EndTurn(s);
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
  // The handler's thread passes over every other name.
  auto queue = subscribe(std::make_shared<SubscriberQueue>(
      kBusQueueCapacity, [name](const EventPtr& e) { return e->name != name; }));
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
