#pragma once
// The event bus: a registry of event names, a bus queue that publishers feed,
// a fan-out thread that hands every event to every subscriber queue, and
// handlers that each own a subscriber queue and a thread.
//
// Back-pressure, on purpose: the bus queue and every subscriber queue hold
// kBusQueueCapacity events. Publish waits while the bus queue is full; a
// hand-out waits, holding the table lock, while a subscriber queue is full.
// A slow handler therefore slows every publisher instead of losing or
// reordering events. A publisher that waits for room is let in by the
// fan-out thread once half the bus queue is free, or sooner, before that
// thread waits itself. An event handed on while no queue is subscribed goes
// to nobody.
//
// The hand-out of one event at a time, in the order of publication: when
// nothing is queued ahead of it, no hand-out is under way and every
// subscriber queue has room, the publisher hands its event out itself and
// the fan-out thread sleeps on; otherwise the event joins the bus queue and
// the fan-out thread hands it out in its turn. Either way each subscriber
// queue gets the events in one order, and a publisher never waits for a
// subscriber queue, only for room in the bus queue.
//
// A handler's thread that waits on its empty queue is not woken for an event
// of another name: it would only pass over it (see BoundedQueue).
//
// The bus's threads are never joined: they end with the process.

#include <cstddef>
#include <map>
#include <memory>
#include <string>

#include "platform/error.h"
#include "robot/bounded_queue.h"
#include "robot/event.h"

namespace robot {

inline constexpr std::size_t kBusQueueCapacity = 10;

using SubscriberQueue = BoundedQueue<EventPtr>;

class EventBus {
 public:
  // A new bus; its fan-out thread starts here. A bus whose fan-out could not
  // start still takes every call, hands on nothing and says why in
  // StartError.
  static std::shared_ptr<EventBus> New();
  platform::Error StartError() const;

  void AddEvent(const std::string& name);
  void DeleteEvent(const std::string& name);
  // The registered name, or "" when `name` is not registered.
  std::string Event(const std::string& name) const;
  // The registry: each registered name mapped to itself.
  std::map<std::string, std::string> Events() const;

  // Calls `handler` on a thread of its own for every event named `name`,
  // one after the other. Fails, and registers nothing, when that thread or
  // the bus's fan-out cannot start.
  platform::Error On(const std::string& name, Handler handler);
  // Like On, for the first such event only; then the queue is withdrawn.
  platform::Error Once(const std::string& name, Handler handler);

  // Hands the event to the bus queue; waits while the queue is full.
  void Publish(const std::string& name, std::any data);

  // From now on the hand-out waits: events published meanwhile stay in the
  // bus queue (Publish still waits while it holds kBusQueueCapacity). A
  // hand-out under way finishes its event first. A publisher that starts
  // before its consumers have subscribed holds the bus so that nothing it
  // says meanwhile goes to nobody.
  void Hold();
  // Hands the held events out, in order, to the subscriber queues there are
  // now, and returns once they are in those queues (waiting, like any
  // hand-out, while one is full); later events flow as usual. Without a
  // Hold it does nothing; of several Releases that wait for a hand-out
  // under way, one hands the held events out and the others return once
  // the hold is off.
  void Release();

  // A new subscriber queue that gets every event from now on.
  std::shared_ptr<SubscriberQueue> Subscribe();
  // The bus stops handing events to `queue`. What it holds can still be
  // taken; once it is empty, Pop reports the end instead of waiting forever.
  void Unsubscribe(const std::shared_ptr<SubscriberQueue>& queue);

  struct State;

 private:
  explicit EventBus(std::shared_ptr<State> state);
  std::shared_ptr<SubscriberQueue> subscribe(std::shared_ptr<SubscriberQueue> queue);
  platform::Error startHandler(const std::string& name, Handler handler, bool once);

  std::shared_ptr<State> state_;
};

}  // namespace robot
