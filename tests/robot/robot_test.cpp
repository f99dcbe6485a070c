/*
 * Tests a robot's start and shutdown against fake devices, a captured console and a fixed clock.
 * Harness builds the environment the robot runs in: a console whose error lines are compared in
 * full, a clock set to one instant so each line carries kPrefix, and an interrupt the test fires
 * by setting a promise. FakeDevice records whether Start and Halt were called, so each test can
 * check which devices were started or halted, whether the work ran, whether the interrupt was
 * armed and which error Start returned.
 */
#include "robot/robot.h"

#include <gtest/gtest.h>

#include <future>
#include <mutex>
#include <thread>

#include "support/capture_console.h"
#include "support/fixed_clock.h"
#include "support/thread_starts.h"

namespace {

using namespace std::chrono_literals;

// Start returns the error given at construction, so a case can make any device fail; Halt always
// returns an error, which the first test expects Start not to report.
class FakeDevice final : public robot::Device {
 public:
  FakeDevice(std::string name, platform::Error startErr)
      : name_(std::move(name)), startErr_(std::move(startErr)) {}
  std::shared_ptr<robot::Connection> Connection() override { return nullptr; }
  platform::Error Halt() override {
    halted = true;
    return platform::Error("halt errors are dropped");
  }
  std::string Name() override { return name_; }
  void SetName(std::string n) override { name_ = std::move(n); }
  platform::Error Start() override {
    started = true;
    return startErr_;
  }
  // Read by the test only after Start has returned or its thread has been joined.
  bool started = false, halted = false;

 private:
  std::string name_;
  platform::Error startErr_;
};

struct Harness {
  support::CaptureConsole& console = support::CaptureConsole::New();
  support::FixedClock& clock = support::FixedClock::New();
  std::promise<void> interrupt;
  // Setting interrupt releases every copy of this future, including the one in the environment's
  // waitForInterrupt.
  std::shared_future<void> interrupted = interrupt.get_future().share();
  bool armed = false;

  robot::RobotEnvironment env() {
    // Each environment resets the clock, so every record the robot writes starts with kPrefix.
    clock.Set(support::WorkedExampleInstant());
    robot::RobotEnvironment e;
    e.console = &console;
    e.clock = &clock;
    // Records that the robot asked to be interrupted, which the failure tests expect never to
    // happen.
    e.armInterrupt = [this] { armed = true; };
    e.waitForInterrupt = [f = interrupted] { f.wait(); };
    return e;
  }
};

constexpr const char* kPrefix = "2024/05/01 14:35:27 ";

// Turns bare texts into the lines the console should hold, each with the fixed time prefix.
std::vector<std::string> prefixed(std::initializer_list<const char*> texts) {
  std::vector<std::string> out;
  for (auto* t : texts) out.push_back(std::string(kPrefix) + t);
  return out;
}

TEST(Robot, RunsWorkAndStopsOnTheInterrupt) {
  Harness h;
  auto device = std::make_shared<FakeDevice>("Drone-3F0A", platform::Error());
  std::promise<std::thread::id> workThread;
  auto robot = robot::Robot::New(
      {std::string("drone"), robot::Connections{}, robot::Devices{device},
       robot::Work([&] { workThread.set_value(std::this_thread::get_id()); })},
      h.env());

  std::promise<platform::Error> result;
  // Start blocks until the interrupt, so it runs on a thread of its own; the work must then run on
  // yet another thread.
  std::thread entry([&] { result.set_value(robot->Start()); });
  auto work = workThread.get_future();
  ASSERT_EQ(work.wait_for(10s), std::future_status::ready);
  EXPECT_NE(work.get(), entry.get_id());
  EXPECT_FALSE(device->halted);
  // Only now may Start return; the device must not have been halted before this.
  h.interrupt.set_value();
  entry.join();

  EXPECT_FALSE(result.get_future().get()) << "halt errors are not reported";
  EXPECT_TRUE(h.armed);
  EXPECT_TRUE(device->halted);
  EXPECT_EQ(h.console.ErrLines(),
            prefixed({"Initializing connections...", "Initializing devices...",
                      "Initializing device Drone-3F0A ...", "Robot drone initialized.",
                      "Starting Robot drone ...", "Starting connections...",
                      "Starting devices...", "Starting device Drone-3F0A...",
                      "Starting work...", "Stopping Robot drone ..."}));
  EXPECT_TRUE(h.console.OutLines().empty());
}

TEST(Robot, FailedDeviceStartListsItsErrorsAndSkipsTheWork) {
  struct Case {
    std::vector<platform::Error> errors;  // one per device
    const char* list;
  };
  // A single failure reads "1 error"; with three devices where the middle one succeeds, only "a"
  // and "c" are listed, as "2 errors".
  const Case cases[] = {
      {{platform::Error("listen udp :8890: bind: Address already in use")},
       "1 error occurred:\n\n* listen udp :8890: bind: Address already in use"},
      {{platform::Error("a"), platform::Error(), platform::Error("c")},
       "2 errors occurred:\n\n* a\n* c"},
  };
  for (const Case& c : cases) {
    Harness h;
    robot::Devices devices;
    std::vector<std::shared_ptr<FakeDevice>> fakes;
    for (std::size_t i = 0; i < c.errors.size(); ++i) {
      fakes.push_back(std::make_shared<FakeDevice>("D" + std::to_string(i), c.errors[i]));
      devices.push_back(fakes.back());
    }
    bool workRan = false;
    auto robot = robot::Robot::New(
        {std::string("drone"), robot::Connections{}, devices,
         robot::Work([&] { workRan = true; })},
        h.env());
    auto err = robot->Start();
    ASSERT_TRUE(err);
    EXPECT_EQ(err.text(), c.list);
    // Every device was started, even those after a failing one.
    for (auto& f : fakes) EXPECT_TRUE(f->started) << "a failing device stops none after it";
    EXPECT_FALSE(workRan);
    EXPECT_FALSE(h.armed);
    auto lines = h.console.ErrLines();
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.back(), std::string(kPrefix) + c.list);
    for (auto& l : lines) EXPECT_EQ(l.find("Starting work"), std::string::npos);
  }
}

TEST(Robot, AWorkThreadThatCannotStartStopsTheRobotAtOnce) {
  Harness h;
  auto device = std::make_shared<FakeDevice>("Drone-3F0A", platform::Error());
  bool workRan = false;
  auto robot = robot::Robot::New(
      {std::string("drone"), robot::Connections{}, robot::Devices{device},
       robot::Work([&] { workRan = true; })},
      h.env());
  // Refuses the start of the thread named "robot work" for as long as this object lives.
  support::RefusedThreadStarts refused({"robot work"});
  auto started = std::async(std::launch::async, [&] { return robot->Start(); });
  if (started.wait_for(10s) != std::future_status::ready) {
    // Without this, a Start stuck in its wait would keep the future's destructor waiting, and the
    // test would hang instead of failing.
    h.interrupt.set_value();  // lets the robot's Start return, so the test can end
    FAIL() << "the robot waits for an interrupt although its work never started";
  }
  auto err = started.get();
  const std::string list = "1 error occurred:\n\n* " + support::RefusedStartText("robot work");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.text(), list);
  EXPECT_FALSE(workRan);
  EXPECT_FALSE(h.armed) << "no wait for an interrupt that nothing would follow";
  EXPECT_TRUE(device->halted) << "the started device is stopped";
  auto lines = h.console.ErrLines();
  ASSERT_GE(lines.size(), 3u);
  // The last three lines: work was attempted, the error list was recorded, and the robot then
  // stopped.
  EXPECT_EQ(lines[lines.size() - 3], std::string(kPrefix) + "Starting work...");
  EXPECT_EQ(lines[lines.size() - 2], std::string(kPrefix) + list);
  EXPECT_EQ(lines.back(), std::string(kPrefix) + "Stopping Robot drone ...");
}

TEST(Robot, RecordTimesAreZeroPadded) {
  struct Case {
    int year, month, day, hour, minute, second;
    const char* prefix;
  };
  // Each field is zero-padded: month, day, hour, minute and second to two digits, the year to four
  // (987 becomes 0987).
  for (const Case& c : {Case{2026, 1, 2, 9, 5, 7, "2026/01/02 09:05:07 "},
                        Case{2026, 12, 31, 0, 0, 0, "2026/12/31 00:00:00 "},
                        Case{987, 10, 10, 23, 59, 59, "0987/10/10 23:59:59 "}}) {
    support::CaptureConsole& console = support::CaptureConsole::New();
    support::FixedClock& clock = support::FixedClock::New();
    platform::ClockReading r;
    r.year = c.year;
    r.month = c.month;
    r.day = c.day;
    r.hour = c.hour;
    r.minute = c.minute;
    r.second = c.second;
    clock.Set(r);
    // Writes a single record, with no robot, so only the time prefix is under test.
    robot::Log(console, clock).Record("Starting work...");
    EXPECT_EQ(console.ErrLines(), std::vector<std::string>{std::string(c.prefix) + "Starting work..."});
  }
}

}  // namespace
