#include "robot/robot.h"

#include <condition_variable>
#include <mutex>
#include <utility>

#include "platform/interrupt.h"
#include "platform/thread.h"

namespace robot {

// Lets the work thread wait, after its work function, for the robot's stop.
struct Robot::WorkRelease {
  std::mutex mutex;
  std::condition_variable cv;
  bool released = false;  // guarded by mutex
};

RobotEnvironment RobotEnvironment::System() {
  RobotEnvironment env;
  env.console = &platform::SystemConsole();
  env.clock = &platform::SystemClock();
  env.armInterrupt = platform::ArmInterruptTrap;
  env.waitForInterrupt = platform::WaitForInterrupt;
  return env;
}

Robot::Robot(RobotEnvironment env)
    : env_(std::move(env)),
      log_(*env_.console, *env_.clock),
      release_(std::make_shared<WorkRelease>()) {}

std::shared_ptr<Robot> Robot::New(std::vector<RobotValue> values,
                                  RobotEnvironment env) {
  std::shared_ptr<Robot> robot(new Robot(std::move(env)));
  for (auto& value : values) {
    if (auto* name = std::get_if<std::string>(&value)) {
      robot->name_ = *name;
    } else if (auto* conns = std::get_if<Connections>(&value)) {
      robot->log_.Record("Initializing connections...");
      for (auto& c : *conns) {
        robot->connections_.push_back(c);
        robot->log_.Record("Initializing connection " + c->Name() + " ...");
      }
    } else if (auto* devs = std::get_if<Devices>(&value)) {
      robot->log_.Record("Initializing devices...");
      for (auto& d : *devs) {
        robot->devices_.push_back(d);
        robot->log_.Record("Initializing device " + d->Name() + " ...");
      }
    } else if (auto* work = std::get_if<Work>(&value)) {
      robot->work_ = std::move(*work);
    }
  }
  robot->log_.Record("Robot " + robot->name_ + " initialized.");
  return robot;
}

platform::Error Robot::startConnections() {
  log_.Record("Starting connections...");
  std::vector<platform::Error> errors;
  for (auto& c : connections_) {
    log_.Record("Starting connection " + c->Name() + "...");
    if (auto err = c->Connect()) errors.push_back(err);
  }
  if (errors.empty()) return {};
  log_.Record(ErrorListText(errors));
  return platform::Error(ErrorListText(errors));
}

platform::Error Robot::startDevices() {
  log_.Record("Starting devices...");
  std::vector<platform::Error> errors;
  // A failing device does not keep the later ones from starting.
  for (auto& d : devices_) {
    log_.Record("Starting device " + d->Name() + "...");
    if (auto err = d->Start()) errors.push_back(err);
  }
  if (errors.empty()) return {};
  log_.Record(ErrorListText(errors));
  return platform::Error(ErrorListText(errors));
}

platform::Error Robot::startWork() {
  auto release = release_;
  auto work = work_;
  // Never joined: the stop releases it, and it ends on its own.
  return platform::StartThread("robot work", [release, work] {
    if (work) work();
    std::unique_lock lock(release->mutex);
    release->cv.wait(lock, [&] { return release->released; });
  });
}

void Robot::stop() {
  log_.Record("Stopping Robot " + name_ + " ...");
  // Errors from halting and finalizing are gathered by nobody: the stop goes
  // on regardless.
  for (auto& d : devices_) (void)d->Halt();
  for (auto& c : connections_) (void)c->Finalize();
  {
    std::lock_guard lock(release_->mutex);
    release_->released = true;
  }
  release_->cv.notify_all();
}

platform::Error Robot::Start() {
  log_.Record("Starting Robot " + name_ + " ...");
  if (auto err = startConnections()) return err;
  if (auto err = startDevices()) return err;
  log_.Record("Starting work...");
  if (auto err = startWork()) {
    // The devices are up, so they are stopped as on an interrupt; the work
    // never runs and the robot returns at once, as after a failed start.
    log_.Record(ErrorListText({err}));
    stop();
    return platform::Error(ErrorListText({err}));
  }
  env_.armInterrupt();
  env_.waitForInterrupt();
  stop();
  return {};
}

}  // namespace robot
