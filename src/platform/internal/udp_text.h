#pragma once
// Error texts of the UDP sockets, shared by the platform sides so that every
// platform words them alike: "<op> udp <addresses>: <reason>".

#include <string>
#include <string_view>

#include "platform/error.h"
#include "platform/udp.h"

namespace platform::udptext {

// What every operation on a socket reports once Close has run.
inline constexpr std::string_view kClosed = "use of closed network connection";
// What Write reports on a socket that was not dialed.
inline constexpr std::string_view kNoPeer = "destination address required";

inline Error Make(std::string_view op, std::string_view addrs,
                  std::string_view reason) {
  std::string text;
  text.reserve(op.size() + addrs.size() + reason.size() + 8);
  text.append(op).append(" udp ").append(addrs).append(": ").append(reason);
  return Error(std::move(text));
}

// "a->b", the form that names both ends of a write or a dial.
inline std::string Pair(const UdpAddr& from, const UdpAddr& to) {
  return from.String() + "->" + to.String();
}

}  // namespace platform::udptext
