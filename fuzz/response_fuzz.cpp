// One datagram on the command socket, through the driver's real dispatch and
// its real event bus. The driver's command socket is dialed to a peer in the
// private namespace, so the drone's answer really sends the date and time and
// really opens the video socket.
//
// Each input is one datagram of 0 to 4096 bytes. Like the socket, the driver
// sees at most its first 2048 bytes, in a fresh zeroed buffer. The oracle
// holds what the driver must make of it: which event (or none), its payload,
// the unrecognised-message line, the sequence counter, the one video socket.

#include <array>
#include <atomic>
#include <cstring>
#include <memory>
#include <string>
#include <thread>

#include "support/driver_test_access.h"
#include "fuzz_support.h"
#include "platform/clock.h"
#include "platform/udp.h"

namespace {

using drone::DriverTestAccess;
using drone::ReceiveBuffer;

constexpr std::size_t kMaxDatagram = 4096;

struct Rig {
  fuzz::CountingConsole console;
  std::shared_ptr<drone::Driver> driver;
  fuzz::EventDrain* drain = nullptr;
  std::shared_ptr<platform::UdpSocket> peer;  // stands where the drone would
  std::shared_ptr<platform::UdpSocket> video;  // once the first answer opened it
  std::uint64_t markers = 0;
};

Rig* rig = nullptr;

void Setup() {
  fuzz::RequireIsolatedNetwork();
  rig = new Rig;
  auto peerAddr = platform::ResolveUdpAddr("192.168.10.1:8889");
  auto peer = platform::UdpSocket::Listen(peerAddr.value);
  if (peer.err) fuzz::Fail("peer: " + peer.err.text());
  rig->peer = peer.value;
  // The peer reads and forgets what the driver sends, so nothing backs up.
  std::thread([peer = rig->peer] {
    ReceiveBuffer buf{};
    while (!peer->Read(buf).err) {
    }
  }).detach();

  rig->driver = drone::NewDriver("8890", {&rig->console, &platform::SystemClock()});
  auto local = platform::ResolveUdpAddr("192.168.10.1:8890");
  auto conn = platform::UdpSocket::Dial(local.value, peerAddr.value);
  if (conn.err) fuzz::Fail("command socket: " + conn.err.text());
  DriverTestAccess::setReqConn(*rig->driver, conn.value);
  rig->drain = &fuzz::EventDrain::New(rig->driver);
}

// What the driver must publish for a datagram, from its first bytes alone.
struct Expected {
  const char* event = nullptr;  // nullptr: none
  bool unknownLine = false;
};

Expected Expect(const ReceiveBuffer& b) {
  if (b[0] == 0xCC) {
    if (b[6] == 0x10) {
      if (b[5] == 0x50) return {"log", false};
      return {nullptr, true};
    }
    switch (b[5]) {
      case 0x1A: return {"wifidata", false};
      case 0x20: return {"setvideoencoder", false};
      case 0x34: return {"setexposure", false};
      case 0x35: return {"lightstrength", false};
      case 0x46: return {"time", false};
      case 0x54: return {"takeoff", false};
      case 0x55: return {"landing", false};
      case 0x56: return {"flightdata", false};
      case 0x5C: return {"flip", false};
      default: return {nullptr, true};
    }
  }
  if (b[0] == 'c' && b[1] == 'o' && b[2] == 'n') return {"connected", false};
  return {};
}

std::string UnknownLine(const ReceiveBuffer& b, std::size_t received) {
  std::string line = "Unknown message: [";
  for (std::size_t i = 0; i < received; ++i) {
    if (i) line += ' ';
    line += std::to_string(b[i]);
  }
  return line + "]";
}

std::int16_t Le16(const ReceiveBuffer& b, std::size_t at) {
  return static_cast<std::int16_t>(static_cast<std::uint16_t>(b[at] | (b[at + 1] << 8)));
}

// A published byte sequence must be a view of this datagram's own buffer,
// kept alive by the event.
void CheckView(const std::any& data, const std::shared_ptr<ReceiveBuffer>& buf,
               std::size_t from, std::size_t size, const char* event) {
  const auto* v = std::any_cast<robot::ByteView>(&data);
  if (!v) fuzz::Fail(std::string(event) + ": payload is not a byte view");
  if (v->owner.get() != buf.get()) fuzz::Fail(std::string(event) + ": view of another buffer");
  if (v->data != buf->data() + from || v->size != size) {
    fuzz::Fail(std::string(event) + ": view covers the wrong bytes (size " +
               std::to_string(v->size) + ")");
  }
}

void CheckPayload(const robot::Event& e, const std::shared_ptr<ReceiveBuffer>& buf) {
  const ReceiveBuffer& b = *buf;
  const std::string& n = e.name;
  if (n == "log") {
    CheckView(e.data, buf, 9, 2039, "log");
  } else if (n == "setvideoencoder" || n == "setexposure" || n == "time" || n == "takeoff" ||
             n == "landing" || n == "flip") {
    CheckView(e.data, buf, 7, 1, n.c_str());
  } else if (n == "wifidata") {
    const auto* w = std::any_cast<std::shared_ptr<const drone::WifiData>>(&e.data);
    if (!w || !*w) fuzz::Fail("wifidata: payload is not a WifiData");
    if ((*w)->Disturb != Le16(b, 9)) fuzz::Fail("wifidata: Disturb is not bytes 9-10");
    // Read as 16 bits from the one byte left in its 3-byte window: too few.
    if ((*w)->Strength != 0) fuzz::Fail("wifidata: Strength is not 0");
  } else if (n == "lightstrength") {
    // Read as 16 bits from a window of one byte: too few, so always 0.
    const auto* v = std::any_cast<std::int16_t>(&e.data);
    if (!v) fuzz::Fail("lightstrength: not a 16-bit value");
    if (*v != 0) fuzz::Fail("lightstrength: not 0");
  } else if (n == "flightdata") {
    const auto* fd = std::any_cast<std::shared_ptr<const drone::FlightData>>(&e.data);
    if (!fd || !*fd) fuzz::Fail("flightdata: payload is not a FlightData");
    const drone::FlightData& f = **fd;
    if (f.height != Le16(b, 9) || f.flyTime != Le16(b, 17) ||
        f.droneBatteryLeft != Le16(b, 24) || f.electricalMachineryState != b[30] ||
        f.temperatureHeight != (b[32] & 1) || f.windState != (b[19] >> 7) ||
        f.flySpeed != 0 || f.lightStrength != 0 || f.smartVideoExitMode != 0 ||
        f.wifiDisturb != 0 || f.wifiStrength != 0) {
      fuzz::Fail("flightdata: record does not hold bytes 9-32");
    }
  } else if (n == "connected") {
    if (e.data.has_value()) fuzz::Fail("connected: carries a value");
  }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  Setup();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  if (size > kMaxDatagram) return -1;
  auto buf = std::make_shared<ReceiveBuffer>();
  const std::size_t received = size < buf->size() ? size : buf->size();
  if (received) std::memcpy(buf->data(), data, received);

  Rig& r = *rig;
  const Expected want = Expect(*buf);
  const std::size_t linesBefore = r.console.OutCount();
  const std::int16_t seqBefore = DriverTestAccess::seq(*r.driver);

  DriverTestAccess::handleDatagram(*r.driver, buf, received);

  // A marker behind the datagram's events tells when they have all come out.
  const std::uint64_t marker = ++r.markers;
  r.driver->Publish("fuzz-marker", marker);
  std::size_t events = 0;
  for (;;) {
    auto e = r.drain->Next(fuzz::kEventBound);
    if (!e) fuzz::Fail("the bus handed nothing on within the bound");
    const robot::Event& ev = **e;
    if (ev.name == "fuzz-marker") {
      if (std::any_cast<std::uint64_t>(ev.data) != marker) fuzz::Fail("a stale marker");
      break;
    }
    ++events;
    if (!want.event) fuzz::Fail("unexpected event \"" + ev.name + "\"");
    if (ev.name != want.event) {
      fuzz::Fail("event \"" + ev.name + "\" where \"" + want.event + "\" was due");
    }
    CheckPayload(ev, buf);
  }
  if (want.event && events != 1) {
    fuzz::Fail(std::to_string(events) + " events where one \"" + want.event + "\" was due");
  }

  const std::size_t lines = r.console.OutCount() - linesBefore;
  if (lines != (want.unknownLine ? 1u : 0u)) {
    fuzz::Fail(std::to_string(lines) + " console lines for one datagram");
  }
  if (want.unknownLine && r.console.LastOut() != UnknownLine(*buf, received)) {
    fuzz::Fail("wrong unrecognised-message line");
  }

  // Each answer sends one more date-and-time packet, and only the first
  // opens the video socket.
  const bool answer = want.event && std::string_view(want.event) == "connected";
  const auto seqAfter = DriverTestAccess::seq(*r.driver);
  const auto seqWant =
      static_cast<std::int16_t>(static_cast<std::uint16_t>(seqBefore) + (answer ? 1u : 0u));
  if (seqAfter != seqWant) fuzz::Fail("sequence counter moved wrongly");
  auto video = DriverTestAccess::videoConn(*r.driver);
  if (answer && !r.video) r.video = video;
  if (video != r.video) fuzz::Fail("the video socket changed or did not open");
  if (answer && !video) fuzz::Fail("the drone's answer opened no video socket");
  return 0;
}
