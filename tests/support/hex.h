#pragma once
// Bytes as the tests write them: "CC 58 00 7C", and pieces of them.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace support {

inline std::string Hex(const std::vector<std::uint8_t>& b) {
  static const char* digits = "0123456789ABCDEF";
  std::string out;
  for (std::size_t i = 0; i < b.size(); ++i) {
    if (i) out += ' ';
    out += digits[b[i] >> 4];
    out += digits[b[i] & 15];
  }
  return out;
}

// Bytes [from, to) of `b`.
inline std::vector<std::uint8_t> Slice(const std::vector<std::uint8_t>& b, std::size_t from,
                                       std::size_t to) {
  return {b.begin() + static_cast<std::ptrdiff_t>(from), b.begin() + static_cast<std::ptrdiff_t>(to)};
}

}  // namespace support
