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
  auto robot = robot::Robot::New({
      std::string("drone"),
      robot::Connections{},
      robot::Devices{drone},
      app::RelayWork(drone, platform::SystemConsole()),
  });
  (void)robot->Start();

  // The link's threads still run and are never joined; ending here without
  // static destructors keeps them from racing the teardown.
  platform::ExitProcessNow(0);
}
