#pragma once
// A fake drone on 192.168.10.1:8889 and helpers to look at what it got.

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "drone/driver.h"
#include "support/driver_test_access.h"
#include "support/capture_console.h"
#include "support/fake_drone.h"
#include "support/fixed_clock.h"
#include "support/hex.h"

namespace test {

using support::Hex;
using support::Slice;

class DroneFixture : public ::testing::Test {
 protected:
  // The fake drone, made on first use (inside the isolated network only).
  support::FakeDrone& fake() {
    if (!fake_) {
      fake_ = std::make_unique<support::FakeDrone>(programPort_);
      EXPECT_FALSE(fake_->StartError()) << fake_->StartError().text();
    }
    return *fake_;
  }

  // A driver that prints to `console` and reads `clock`.
  std::shared_ptr<drone::Driver> NewTestDriver(const std::string& port = "8890") {
    return drone::NewDriver(port, {&console, &clock});
  }

  // A driver whose command socket talks to the fake drone from
  // 192.168.10.1:<programPort>, without the rest of Start.
  std::shared_ptr<drone::Driver> LinkedDriver() {
    fake();
    auto d = NewTestDriver();
    auto local = platform::ResolveUdpAddr("192.168.10.1:" + std::to_string(programPort_));
    auto remote = platform::ResolveUdpAddr("192.168.10.1:8889");
    auto sock = platform::UdpSocket::Dial(local.value, remote.value);
    EXPECT_FALSE(sock.err) << sock.err.text();
    drone::DriverTestAccess::setReqConn(*d, sock.value);
    return d;
  }

  support::CaptureConsole& console = support::CaptureConsole::New();
  support::FixedClock& clock = support::FixedClock::New();
  std::uint16_t programPort_ = 8890;

 private:
  std::unique_ptr<support::FakeDrone> fake_;
};

}  // namespace test
