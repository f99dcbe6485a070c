#pragma once
// The operating system's cryptographic random source.

#include <cstdint>
#include <span>

#include "platform/error.h"

namespace platform {

Error CryptoRandomBytes(std::span<std::uint8_t> out);

}  // namespace platform
