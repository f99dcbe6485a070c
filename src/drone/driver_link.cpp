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
  auto remote = platform::ResolveUdpAddr(reqAddr);
  if (remote.err) return fail(remote.err);
  auto local = platform::ResolveUdpAddr(":" + respPort);
  if (local.err) return fail(local.err);
  auto conn = platform::UdpSocket::Dial(local.value, remote.value);
  reqConn = conn.value;  // empty after a failure
  if (conn.err) return fail(conn.err);

  auto self = shared_from_this();
  // The reader is up before the request goes out, so the answer finds it.
  // Neither thread is ever joined: both run until the process ends.
  std::thread([self] {
    platform::NameThisThread("response loop");
    self->responseLoop();
  }).detach();
  (void)SendCommand(connectionRequest);
  std::thread([self] {
    platform::NameThisThread("stick loop");
    self->stickLoop();
  }).detach();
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
