// Bringing the link up and down.
#include <chrono>
#include <thread>

#include "drone/driver.h"
#include "platform/thread.h"

namespace drone {
namespace {

constexpr auto kStickPause = std::chrono::milliseconds(20);

}  // namespace

platform::Error Driver::Start() {
  auto fail = [this](const platform::Error& err) {
    print(err.text());
    return err;
  };
  // A bus without its fan-out would hand no event to anyone.
  if (auto err = eventer->StartError()) return fail(err);
  auto remote = platform::ResolveUdpAddr(reqAddr);
  if (remote.err) return fail(remote.err);
  auto local = platform::ResolveUdpAddr(":" + respPort);
  if (local.err) return fail(local.err);
  auto conn = platform::UdpSocket::Dial(local.value, remote.value);
  reqConn = conn.value;  // empty after a failure
  if (conn.err) return fail(conn.err);

  auto self = shared_from_this();
  // A start that fails part-way leaves no socket open: the robot does not
  // halt a device whose start failed. A loop that did start then reports
  // the closed socket until the process ends.
  auto failLoop = [&](const platform::Error& err) {
    (void)reqConn->Close();
    return fail(err);
  };
  // The reader is up before the request goes out, so the answer finds it.
  // Neither thread is ever joined: both run until the process ends.
  if (auto err = platform::StartThread("response loop", [self] { self->responseLoop(); })) {
    return failLoop(err);
  }
  (void)SendCommand(connectionRequest);
  if (auto err = platform::StartThread("stick loop", [self] { self->stickLoop(); })) {
    return failLoop(err);
  }
  return {};
}

platform::Error Driver::SendCommand(std::string_view cmd) {
  return reqConn->Write(
      {reinterpret_cast<const std::uint8_t*>(cmd.data()), cmd.size()});
}

platform::Error Driver::Halt() {
  if (reqConn) (void)reqConn->Close();
  std::shared_ptr<platform::UdpSocket> video;
  {
    std::lock_guard lock(videoMutex);
    halted = true;
    video = videoConn;
  }
  if (video) (void)video->Close();
  return {};
}

void Driver::stickLoop() {
  for (;;) {
    if (auto err = SendStickCommand()) {
      print("stick command error: " + err.text());
    }
    std::this_thread::sleep_for(kStickPause);
  }
}

}  // namespace drone
