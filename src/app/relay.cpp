#include "app/relay.h"

#include <chrono>
#include <utility>

#include "platform/process.h"
#include "robot/periodic_task.h"

namespace app {
namespace {

constexpr auto kVideoStartPeriod = std::chrono::milliseconds(100);

}  // namespace

robot::Handler ConnectedHandler(std::shared_ptr<drone::Driver> drone,
                                platform::Console& console) {
  return [drone = std::move(drone), &console](const std::any&) {
    console.Out("Connected");
    // Results are not looked at: the periodic requests cover a lost one.
    (void)drone->StartVideo();
    (void)drone->SetVideoEncoderRate(drone::VideoBitRate3M);
    // The handle is dropped: the task runs until the process ends.
    robot::PeriodicTask::Every(
        kVideoStartPeriod, [drone] { (void)drone->StartVideo(); },
        "video start");
  };
}

robot::Handler VideoFrameHandler(PlayerWrite write, platform::Console& console) {
  return [write = std::move(write), &console](const std::any& data) {
    std::span<const std::uint8_t> bytes;
    if (const auto* view = std::any_cast<robot::ByteView>(&data)) {
      bytes = view->bytes();
    }
    if (auto err = write(bytes)) console.Out(err.text());
  };
}

robot::Work RelayWork(std::shared_ptr<drone::Driver> drone,
                      platform::Console& console) {
  return [drone = std::move(drone), &console] {
    // Whatever happens below, the events held back for the handlers go out
    // once it is over: to the handlers, or to nobody when there are none.
    struct ReleaseAtEnd {
      drone::Driver& d;
      ~ReleaseAtEnd() { d.ReleaseEvents(); }
    } releaseAtEnd{*drone};
    platform::Command mplayer("mplayer", {"-fps", "25", "-"});
    auto pipe = mplayer.StdinPipe();
    if (pipe.err) {
      console.Out(pipe.err.text());
      return;
    }
    if (auto err = mplayer.Start()) {
      console.Out(err.text());
      return;
    }
    std::shared_ptr<platform::PipeWriter> mplayerIn = pipe.value;
    (void)drone->On("connected", ConnectedHandler(drone, console));
    (void)drone->On("videoframe",
                    VideoFrameHandler(
                        [mplayerIn](std::span<const std::uint8_t> bytes) {
                          return mplayerIn->Write(bytes);
                        },
                        console));
  };
}

}  // namespace app
