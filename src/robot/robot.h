#pragma once
// The robot: a name, connections, devices and a work function. Start brings
// up every connection and then every device, runs the work function on a
// work thread of its own and waits for the user's interrupt; then it halts
// every device, finalizes every connection and releases the work thread.

#include <functional>
#include <memory>
#include <string>
#include <variant>
#include <vector>

#include "platform/clock.h"
#include "platform/console.h"
#include "platform/error.h"
#include "robot/log.h"

namespace robot {

class Connection {
 public:
  virtual ~Connection() = default;
  virtual std::string Name() = 0;
  virtual void SetName(std::string name) = 0;
  virtual platform::Error Connect() = 0;
  virtual platform::Error Finalize() = 0;
};

// What the robot holds its devices to.
class Device {
 public:
  virtual ~Device() = default;
  virtual std::shared_ptr<robot::Connection> Connection() = 0;
  virtual platform::Error Halt() = 0;
  virtual std::string Name() = 0;
  virtual void SetName(std::string name) = 0;
  virtual platform::Error Start() = 0;
};

using Connections = std::vector<std::shared_ptr<Connection>>;
using Devices = std::vector<std::shared_ptr<Device>>;
using Work = std::function<void()>;

// The values a robot is built from, taken in order by kind: a text is its
// name, lists add connections and devices, a function is its work.
using RobotValue = std::variant<std::string, Connections, Devices, Work>;

// Where the robot writes and how it waits; the system's by default.
struct RobotEnvironment {
  platform::Console* console = nullptr;
  const platform::Clock* clock = nullptr;
  std::function<void()> armInterrupt;
  std::function<void()> waitForInterrupt;

  static RobotEnvironment System();
};

class Robot {
 public:
  static std::shared_ptr<Robot> New(std::vector<RobotValue> values,
                                    RobotEnvironment env = RobotEnvironment::System());

  // Returns the error list after a failed start of a connection or a
  // device, otherwise nothing once the interrupt has stopped the robot.
  platform::Error Start();

  const std::string& Name() const { return name_; }

  struct WorkRelease;

 private:
  explicit Robot(RobotEnvironment env);
  platform::Error startConnections();
  platform::Error startDevices();
  platform::Error startWork();
  void stop();

  RobotEnvironment env_;
  Log log_;
  std::string name_;
  Connections connections_;
  Devices devices_;
  Work work_;
  std::shared_ptr<WorkRelease> release_;
};

}  // namespace robot
