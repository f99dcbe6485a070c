#pragma once
// Default device names: a base, a hyphen and a random number below 2^63-1
// from the system's cryptographic source, in upper-case hexadecimal without
// leading zeros ("Drone-3F0A").

#include <cstdint>
#include <string>
#include <string_view>

namespace robot {

std::string DefaultName(std::string_view base);

// The name for a given number; DefaultName draws the number.
std::string FormatDefaultName(std::string_view base, std::uint64_t number);

}  // namespace robot
