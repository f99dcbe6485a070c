// The system's cryptographic random source: BCryptGenRandom with the
// system-preferred generator, which needs no algorithm handle.

#include <windows.h>

#include <bcrypt.h>

#include <cstdio>
#include <string>

#include "platform/random.h"

namespace platform {

Error CryptoRandomBytes(std::span<std::uint8_t> out) {
  std::uint8_t* next = out.data();
  std::size_t left = out.size();
  while (left > 0) {
    // BCryptGenRandom takes a 32-bit length.
    ULONG chunk = left > 0x40000000 ? 0x40000000UL : static_cast<ULONG>(left);
    NTSTATUS status =
        BCryptGenRandom(nullptr, next, chunk, BCRYPT_USE_SYSTEM_PREFERRED_RNG);
    if (status < 0) {
      char code[16];
      std::snprintf(code, sizeof code, "0x%08lX", static_cast<unsigned long>(status));
      return Error(std::string("crypto random: BCryptGenRandom failed with status ") + code);
    }
    next += chunk;
    left -= chunk;
  }
  return {};
}

}  // namespace platform
