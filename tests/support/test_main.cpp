#include <cstdio>

#include <gtest/gtest.h>

#include "platform/interrupt.h"
#include "platform/udp.h"
#include "support/isolation.h"

namespace support {
namespace {

const char* problem = "not checked";

const char* CheckIsolation() {
  // A UDP connect() probe sends nothing; it only asks the routing table.
  auto outside = platform::ResolveUdpAddr("1.1.1.1:53");
  if (outside.err) return "cannot resolve the probe address";
  if (platform::HasRouteTo(outside.value)) {
    return "this network has a route beyond the machine";
  }
  auto drone = platform::ResolveUdpAddr("192.168.10.1:0");
  if (drone.err) return "cannot resolve 192.168.10.1";
  auto sock = platform::UdpSocket::Listen(drone.value);
  if (sock.err) return "192.168.10.1 is not a local address here";
  sock.value->Close();
  return nullptr;
}

}  // namespace

bool NetworkIsolated() { return problem == nullptr; }
const char* IsolationProblem() { return problem ? problem : ""; }

}  // namespace support

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  support::problem = support::CheckIsolation();
  int rc = RUN_ALL_TESTS();
  std::fflush(stdout);
  std::fflush(stderr);
  // Threads of the link are never joined; leave without static destructors
  // so that they cannot race them.
  platform::ExitProcessNow(rc);
}
