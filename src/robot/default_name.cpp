#include "robot/default_name.h"

#include <array>
#include <cstdint>

#include "platform/random.h"

namespace robot {
namespace {

constexpr std::uint64_t kLimit = 0x7FFFFFFFFFFFFFFFull;  // 2^63-1, excluded

// Uniform in [0, 2^63-1): 63 random bits, drawing again on the one value
// that lies outside.
std::uint64_t drawNumber() {
  for (int attempt = 0; attempt < 64; ++attempt) {
    std::array<std::uint8_t, 8> bytes{};
    if (platform::CryptoRandomBytes(bytes)) break;
    std::uint64_t n = 0;
    for (auto b : bytes) n = (n << 8) | b;
    n &= kLimit;
    if (n < kLimit) return n;
  }
  // The system's random source does not fail in practice; a name is no
  // secret, so a fixed number is the better outcome than refusing to start.
  return 0;
}

}  // namespace

std::string FormatDefaultName(std::string_view base, std::uint64_t number) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string hex;
  do {
    hex.insert(hex.begin(), kDigits[number & 0xF]);
    number >>= 4;
  } while (number != 0);
  std::string name(base);
  name += '-';
  name += hex;
  return name;
}

std::string DefaultName(std::string_view base) {
  return FormatDefaultName(base, drawNumber());
}

}  // namespace robot
