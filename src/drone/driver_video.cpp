// The video socket and the video loop.
#include <memory>
#include <string>

#include "drone/driver.h"
#include "platform/thread.h"

namespace drone {
namespace {

// What the video socket is asked to hold while the loop is held up: a key
// frame of the drone's stream is larger than Windows' default of 64 KB, and
// at ten thousand datagrams a second Linux's default lasts a few
// milliseconds. The system may grant less (Linux caps it at rmem_max).
constexpr std::size_t kVideoReadBuffer = 1 << 20;

}  // namespace

platform::Error Driver::processVideo() {
  auto local = platform::ResolveUdpAddr(videoListenAddress);
  if (local.err) return local.err;

  std::lock_guard lock(videoMutex);
  if (halted) {
    return platform::Error("listen udp " + std::string(videoListenAddress) +
                           ": the link has been halted");
  }
  // While the socket is open this bind fails (no address reuse), which is
  // what keeps a further answer of the drone from starting a second loop.
  auto sock = platform::UdpSocket::Listen(local.value);
  if (sock.err) return sock.err;
  // A smaller buffer only loses more datagrams in a stall; the link works.
  (void)sock.value->SetReadBuffer(kVideoReadBuffer);
  videoConn = sock.value;
  // Never joined: the loop runs until the process ends.
  if (auto err = platform::StartThread("video loop",
                                       [self = shared_from_this()] { self->videoLoop(); })) {
    // Without its loop the socket would only hold the port: it is closed,
    // so that a later answer of the drone can try again.
    print(err.text());
    (void)videoConn->Close();
    videoConn = nullptr;
    return err;
  }
  return {};
}

void Driver::videoLoop() {
  // reqAddr is fixed at construction and resolves without a lookup.
  const std::uint32_t droneIp = platform::ResolveUdpAddr(reqAddr).value.ip;
  std::shared_ptr<platform::UdpSocket> sock;
  {
    std::lock_guard lock(videoMutex);
    sock = videoConn;
  }
  for (;;) {
    auto buf = std::make_shared<ReceiveBuffer>();
    auto r = sock->Read(*buf);
    if (r.err) {
      // A failed read publishes nothing.
      print("Error:  " + r.err.text());
      continue;
    }
    if (r.from.ip != droneIp) continue;  // not the drone: dropped silently
    // A datagram shorter than its leading bytes carries no video: nothing
    // is published for it.
    if (r.size < videoLeadSize) continue;
    publishNamed("videoframe",
                 robot::ByteView{buf, buf->data() + videoLeadSize,
                                 r.size - videoLeadSize});
  }
}

}  // namespace drone
