#include "support/isolation_probe.h"

#include "platform/udp.h"

namespace support {

// A route beyond the machine means the namespace is not private, and
// 192.168.10.1 must be an address of our own.
const char* FindIsolationProblem() {
  auto outside = platform::ResolveUdpAddr("1.1.1.1:53");
  if (outside.err) return "cannot resolve the probe address";
  // A UDP connect() probe sends nothing; it only asks the routing table.
  if (platform::HasRouteTo(outside.value)) {
    return "this network has a route beyond the machine";
  }
  auto drone = platform::ResolveUdpAddr("192.168.10.1:0");
  if (drone.err) return "cannot resolve 192.168.10.1";
  auto sock = platform::UdpSocket::Listen(drone.value);
  if (sock.err) return "192.168.10.1 is not a local address here";
  (void)sock.value->Close();
  return nullptr;
}

}  // namespace support
