// The driver's record, its construction and the device contract.
#include "drone/driver.h"

#include <utility>

#include "robot/default_name.h"

namespace drone {

// The driver keeps only these two pointers, so whatever console and clock a caller supplies must
// outlive it.
DriverEnvironment DriverEnvironment::System() {
  return {&platform::SystemConsole(), &platform::SystemClock()};
}

std::shared_ptr<Driver> NewDriver(std::string port) {
  return NewDriver(std::move(port), DriverEnvironment::System());
}

std::shared_ptr<Driver> NewDriver(std::string port, DriverEnvironment env) {
  // The constructor is private, so this friend calls new directly; std::make_shared could not
  // reach it.
  std::shared_ptr<Driver> d(new Driver());
  d->name = robot::DefaultName("Drone");
  d->eventer = robot::EventBus::New();
  d->reqAddr = std::string(droneCommandAddress);
  d->respPort = std::move(port);
  d->env = env;
  // The names are registered before the driver is returned, so consumers can attach handlers to
  // any of them; each name the driver publishes through publishNamed is in this list.
  for (const char* event :
       {"connected", "flightdata", "takeoff", "landing", "flip", "time", "log",
        "wifidata", "lightstrength", "setexposure", "videoframe",
        "setvideoencoder"}) {
    d->eventer->AddEvent(event);
  }
  return d;
}

// The driver dials its own sockets in Start, so it hands the robot no connection.
std::shared_ptr<robot::Connection> Driver::Connection() { return nullptr; }
std::string Driver::Name() { return name; }
void Driver::SetName(std::string n) { name = std::move(n); }

void Driver::print(std::string_view line) const { env.console->Out(line); }

std::int16_t Driver::advanceSeq() {
  std::lock_guard lock(cmdMutex);
  // The increment is done on the unsigned value: 32767 becomes 32768, which converts back to
  // -32768, so the sequence wraps without signed overflow.
  seq = static_cast<std::int16_t>(static_cast<std::uint16_t>(seq) + 1u);
  return seq;
}

void Driver::AddEvent(const std::string& n) { eventer->AddEvent(n); }
void Driver::DeleteEvent(const std::string& n) { eventer->DeleteEvent(n); }
std::string Driver::Event(const std::string& n) const {
  return eventer->Event(n);
}
std::map<std::string, std::string> Driver::Events() const {
  return eventer->Events();
}
platform::Error Driver::On(const std::string& n, robot::Handler handler) {
  return eventer->On(n, std::move(handler));
}
platform::Error Driver::Once(const std::string& n, robot::Handler handler) {
  return eventer->Once(n, std::move(handler));
}
void Driver::Publish(const std::string& n, std::any data) {
  eventer->Publish(n, std::move(data));
}
// The hold lives in the bus; main holds before the robot starts, and RelayWork releases on every
// path.
void Driver::HoldEvents() { eventer->Hold(); }
void Driver::ReleaseEvents() { eventer->Release(); }
std::shared_ptr<robot::SubscriberQueue> Driver::Subscribe() {
  return eventer->Subscribe();
}
void Driver::Unsubscribe(const std::shared_ptr<robot::SubscriberQueue>& queue) {
  eventer->Unsubscribe(queue);
}

// Every publication looks its name up first: a name removed from the
// registry goes out as "" and reaches no handler.
void Driver::publishNamed(const std::string& event, std::any data) {
  eventer->Publish(eventer->Event(event), std::move(data));
}

}  // namespace drone
