// The cryptographic random source on Linux: getrandom(2), which blocks only
// until the kernel's pool has been seeded once after boot.

#include <sys/random.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "platform/random.h"

namespace platform {

Error CryptoRandomBytes(std::span<std::uint8_t> out) {
  std::size_t done = 0;
  while (done < out.size()) {
    // Large requests come back short, and a signal may cut one short.
    ssize_t n = ::getrandom(out.data() + done, out.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Error(std::string("getrandom: ") + std::strerror(errno));
    }
    done += static_cast<std::size_t>(n);
  }
  return Error();
}

}  // namespace platform
