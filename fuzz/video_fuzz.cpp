// The video path through real sockets: datagrams go to port 6038 of a driver
// whose video socket is open, from the drone's address or from another local
// address, and exactly the drone's datagrams of 2 bytes or more must come out
// as "videoframe", each with its own bytes from offset 2, at most 2046 of
// them.
//
// An input is a run of up to 8 records: a flag byte (bits 0-1: 0 and 1 the
// drone's address from two different ports, 2 and 3 the spoofed senders
// 127.0.0.1 and 127.0.0.2), a 16-bit little-endian length taken modulo 4097
// and cut to what is left, then the datagram's bytes. After the records a
// sentinel from the drone shows that the loop has read everything before it.

#include <array>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "support/driver_test_access.h"
#include "fuzz_support.h"
#include "platform/clock.h"
#include "platform/udp.h"

namespace {

using drone::DriverTestAccess;
using Bytes = std::vector<std::uint8_t>;

constexpr std::size_t kMaxRecords = 8;
constexpr std::size_t kMaxDatagram = 4096;
constexpr std::size_t kReadSize = 2048;

struct Sender {
  std::shared_ptr<platform::UdpSocket> sock;
  platform::UdpAddr to;
  bool drone;
};

struct Rig {
  fuzz::CountingConsole console;
  std::shared_ptr<drone::Driver> driver;
  fuzz::EventDrain* drain = nullptr;
  std::array<Sender, 4> senders;
  std::uint64_t sentinels = 0;
};

Rig* rig = nullptr;

Sender MakeSender(const char* from, const char* to, bool drone) {
  auto local = platform::ResolveUdpAddr(std::string(from) + ":0");
  auto sock = platform::UdpSocket::Listen(local.value);
  if (sock.err) fuzz::Fail(std::string("sender ") + from + ": " + sock.err.text());
  return {sock.value, platform::ResolveUdpAddr(std::string(to) + ":6038").value, drone};
}

void Setup() {
  fuzz::RequireIsolatedNetwork();
  rig = new Rig;
  rig->driver = drone::NewDriver("8890", {&rig->console, &platform::SystemClock()});
  rig->drain = &fuzz::EventDrain::New(rig->driver);
  if (auto err = DriverTestAccess::processVideo(*rig->driver)) {
    fuzz::Fail("video socket: " + err.text());
  }
  rig->senders = {MakeSender("192.168.10.1", "192.168.10.1", true),
                  MakeSender("192.168.10.1", "192.168.10.1", true),
                  MakeSender("127.0.0.1", "127.0.0.1", false),
                  MakeSender("127.0.0.2", "127.0.0.1", false)};
}

void Send(const Sender& s, const Bytes& datagram) {
  if (auto err = s.sock->WriteTo(datagram, s.to)) fuzz::Fail("send: " + err.text());
}

// The next "videoframe"; an event of any other name, or none within the
// bound, fails the input.
robot::ByteView NextFrame(const char* waitingFor) {
  auto e = rig->drain->Next(fuzz::kEventBound);
  if (!e) fuzz::Fail(std::string("no frame within the bound for ") + waitingFor);
  if ((*e)->name != "videoframe") fuzz::Fail("unexpected event \"" + (*e)->name + "\"");
  const auto* v = std::any_cast<robot::ByteView>(&(*e)->data);
  if (!v) fuzz::Fail("videoframe payload is not a byte view");
  return *v;
}

Bytes Published(const Bytes& datagram) {
  const std::size_t read = datagram.size() < kReadSize ? datagram.size() : kReadSize;
  return Bytes(datagram.begin() + 2, datagram.begin() + static_cast<std::ptrdiff_t>(read));
}

Bytes Copy(const robot::ByteView& v) { return Bytes(v.data, v.data + v.size); }

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  Setup();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  Rig& r = *rig;
  struct Frame {
    robot::ByteView view;
    Bytes want;
  };
  std::vector<Frame> frames;

  std::size_t at = 0;
  for (std::size_t n = 0; n < kMaxRecords && at + 3 <= size; ++n) {
    const Sender& s = r.senders[data[at] & 3];
    std::size_t len = static_cast<std::size_t>(data[at + 1] | (data[at + 2] << 8)) % (kMaxDatagram + 1);
    at += 3;
    if (len > size - at) len = size - at;
    Bytes datagram(data + at, data + at + len);
    at += len;
    Send(s, datagram);
    if (!s.drone || datagram.size() < 2) continue;  // must come to nothing
    // One datagram at a time: the next frame must be this one's.
    auto v = NextFrame("a datagram from the drone");
    Bytes want = Published(datagram);
    if (Copy(v) != want) {
      fuzz::Fail("frame of " + std::to_string(v.size) + " bytes for a datagram of " +
                 std::to_string(datagram.size()) + ": wrong bytes");
    }
    frames.push_back({v, std::move(want)});
  }

  // Everything sent before it has been read once the sentinel comes out; a
  // frame before it came from a datagram that should have been dropped.
  Bytes sentinel = {0xEE, 0xEE, 'e', 'n', 'd'};
  const std::uint64_t id = ++r.sentinels;
  for (int i = 0; i < 8; ++i) sentinel.push_back(static_cast<std::uint8_t>(id >> (8 * i)));
  Send(r.senders[0], sentinel);
  auto last = NextFrame("the sentinel");
  if (Copy(last) != Published(sentinel)) {
    fuzz::Fail("a frame of " + std::to_string(last.size) +
               " bytes from a spoofed sender or a datagram under 2 bytes");
  }
  // Later datagrams did not touch the earlier frames' buffers.
  for (const Frame& f : frames) {
    if (Copy(f.view) != f.want) fuzz::Fail("a frame changed after it was published");
  }
  if (r.console.OutCount() != 0) fuzz::Fail("the video loop printed: " + r.console.LastOut());
  return 0;
}
