// drone-video: streams a camera drone's live video into mplayer.
#include <string>

#include "app/relay.h"
#include "drone/driver.h"
#include "platform/console.h"
#include "platform/interrupt.h"
#include "robot/robot.h"

int main() {
  platform::InstallEarlyInterruptExit();

  auto drone = drone::NewDriver("8890");
  // The drone may answer within a millisecond of the connection request,
  // which goes out while the robot starts, long before the work function
  // has started the player and registered the handlers. Its events wait
  // until the work function is done with that (on every path).
  drone->HoldEvents();
  auto robot = robot::Robot::New({
      std::string("drone"),
      robot::Connections{},
      robot::Devices{drone},
      app::RelayWork(drone, platform::SystemConsole()),
  });
  // The robot returns an error only when a device failed to start; the
  // status tells whoever started the program.
  const bool failed = static_cast<bool>(robot->Start());

  // The link's threads still run and are never joined; ending here without
  // static destructors keeps them from racing the teardown.
  platform::ExitProcessNow(failed ? 1 : 0);
}
