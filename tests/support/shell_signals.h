#pragma once
// Spawn attributes that start a child with the signals a shell would give
// it (nothing blocked; SIGINT, SIGPIPE and SIGTERM at their defaults),
// whatever the spawning process blocks or ignores: a test runner or a
// harness often ignores SIGPIPE or blocks SIGINT, and the child would
// inherit that. POSIX only; header-only and free of the test libraries, so
// that the soak tools use it too.

#include <signal.h>
#include <spawn.h>

namespace support {

// Initialises `attr`; the caller destroys it after the spawn.
inline void InitShellSignals(posix_spawnattr_t& attr) {
  posix_spawnattr_init(&attr);
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGPIPE);
  sigaddset(&defaults, SIGTERM);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
}

}  // namespace support
