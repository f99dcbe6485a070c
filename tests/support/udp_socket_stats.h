#pragma once
// What the kernel says of the UDP socket bound to a port in our network
// namespace (also one that a wineserver of this namespace holds): the bytes
// waiting in its receive queue, and the datagrams it dropped for want of room.
// The kernel's drop count is the only witness that a stalled reader pushed
// back into the socket, rather than the program holding or losing datagrams
// itself.
//
// Header-only and free of the test libraries, so that the soak tools, a
// project of their own, read the counts the same way as the tests.

#include <cstdint>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

namespace support {

struct SocketStats {
  unsigned long rxQueue = 0;
  unsigned long long drops = 0;
};

// nullopt while nothing is bound to the port.
inline std::optional<SocketStats> UdpSocketStats(std::uint16_t port) {
  std::ifstream in("/proc/net/udp");
  std::string line;
  std::getline(in, line);  // header
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::vector<std::string> f;
    for (std::string w; fields >> w;) f.push_back(w);
    // sl local rem st tx:rx tr:when retrnsmt uid timeout inode ref pointer drops
    if (f.size() < 13) continue;
    auto colon = f[1].find(':');
    if (colon == std::string::npos || std::stoul(f[1].substr(colon + 1), nullptr, 16) != port) {
      continue;
    }
    SocketStats s;
    auto queues = f[4].find(':');
    s.rxQueue = std::stoul(f[4].substr(queues + 1), nullptr, 16);
    s.drops = std::stoull(f.back());
    return s;
  }
  return std::nullopt;
}

inline bool UdpPortBound(std::uint16_t port) { return UdpSocketStats(port).has_value(); }

}  // namespace support
