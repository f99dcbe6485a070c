#include "robot/periodic_task.h"

#include <condition_variable>
#include <mutex>
#include <utility>

#include "platform/thread.h"

namespace robot {

struct PeriodicTask::State {
  std::mutex mutex;
  std::condition_variable wake;
  bool stopped = false;  // guarded by mutex
};

namespace {

using Clock = std::chrono::steady_clock;

void run(const std::shared_ptr<PeriodicTask::State>& state, Clock::time_point next,
         std::chrono::nanoseconds period, const std::function<void()>& work) {
  for (;;) {
    {
      std::unique_lock lock(state->mutex);
      if (state->wake.wait_until(lock, next, [&] { return state->stopped; })) {
        return;
      }
    }
    next += period;
    work();
    // Ticks that fell during a long call: the first one waits (the next call
    // comes at once), the rest are dropped.
    auto now = Clock::now();
    while (next + period <= now) next += period;
  }
}

}  // namespace

PeriodicTask::PeriodicTask(std::shared_ptr<State> state)
    : state_(std::move(state)) {}

platform::Result<std::shared_ptr<PeriodicTask>> PeriodicTask::Every(
    std::chrono::nanoseconds period, std::function<void()> work,
    std::string role) {
  // The phase is taken here, not on the new thread: a slow thread start
  // (tens of milliseconds on some systems) must not delay the first call.
  const auto first = Clock::now() + period;
  auto state = std::make_shared<State>();
  // Never joined: a task runs until it is stopped or the process ends.
  auto err = platform::StartThread(
      std::move(role),
      [state, first, period, work = std::move(work)] { run(state, first, period, work); });
  if (err) return {nullptr, err};
  return {std::shared_ptr<PeriodicTask>(new PeriodicTask(std::move(state))), {}};
}

void PeriodicTask::Stop() {
  {
    std::lock_guard lock(state_->mutex);
    state_->stopped = true;
  }
  state_->wake.notify_all();
}

}  // namespace robot
