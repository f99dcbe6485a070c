#pragma once
// A periodic task: calls a function every period on a thread of its own, the
// first time one period after the start. Ticks keep the phase of the start.
// A call that outlasts the period delays the next: at most one tick waits,
// and the ticks beyond it are dropped.

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "platform/error.h"

namespace robot {

class PeriodicTask {
 public:
  // Starts the task; the first period runs from this call. Dropping the
  // handle leaves it running until the process ends; Stop ends it at its
  // next wait. Fails, and calls nothing, when its thread cannot start.
  static platform::Result<std::shared_ptr<PeriodicTask>> Every(std::chrono::nanoseconds period,
                                             std::function<void()> work,
                                             std::string role = "every");
  void Stop();

  struct State;

 private:
  explicit PeriodicTask(std::shared_ptr<State> state);
  std::shared_ptr<State> state_;
};

}  // namespace robot
