#pragma once
// The name lookups that ResolveUdpAddr (udp_addr.cpp) leaves to the
// operating system. Each platform side implements both; udp_addr.cpp does
// the splitting, the literals and the error texts, so that those read the
// same everywhere.

#include <cstdint>
#include <string>

#include "platform/error.h"

namespace platform::sys {

// The first IPv4 address of a host name, in host byte order. On failure the
// error holds the system's reason alone (for instance "Name or service not
// known"); the caller puts "lookup <name>: " before it.
Result<std::uint32_t> LookupIPv4(const std::string& name);

// The port of a UDP service name such as "domain". On failure the error's
// text is the system's reason alone; the caller words the final text.
Result<std::uint16_t> LookupUdpService(const std::string& service);

}  // namespace platform::sys
