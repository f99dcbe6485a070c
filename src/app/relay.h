#pragma once
// The video relay: the robot's work function, which starts the player, and
// the two handlers it registers on the driver's event bus.

#include <functional>
#include <memory>
#include <span>

#include "drone/driver.h"
#include "platform/console.h"
#include "platform/error.h"
#include "robot/event.h"
#include "robot/robot.h"

namespace app {

// Writes bytes to the player's standard input; blocks until all are taken.
using PlayerWrite = std::function<platform::Error(std::span<const std::uint8_t>)>;

// On each "connected": print "Connected", ask for the video, set the encoder
// rate, and start one more task that asks for the video every 100 ms.
robot::Handler ConnectedHandler(std::shared_ptr<drone::Driver> drone,
                                platform::Console& console);

// On each "videoframe": one write of the payload to the player.
robot::Handler VideoFrameHandler(PlayerWrite write, platform::Console& console);

// Starts "mplayer -fps 25 -" with a pipe to its standard input, then
// registers the two handlers. Prints the error and registers nothing when
// the player cannot be started. Ends, on every path, by releasing the
// driver's events (see Driver::HoldEvents).
robot::Work RelayWork(std::shared_ptr<drone::Driver> drone,
                      platform::Console& console);

}  // namespace app
