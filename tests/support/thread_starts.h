#pragma once
// Makes the platform refuse (or slow down) thread starts for a test's span,
// as a process at its thread limit (or a slow system) would.

#include <chrono>
#include <set>
#include <string>
#include <thread>

#include "platform/thread.h"

namespace support {

// While it lives, every start of a thread whose role is in `roles` fails.
class RefusedThreadStarts {
 public:
  explicit RefusedThreadStarts(std::set<std::string> roles) {
    platform::SetThreadStartHook(
        [roles = std::move(roles)](std::string_view role) {
          return roles.count(std::string(role)) > 0;
        });
  }
  ~RefusedThreadStarts() { platform::SetThreadStartHook({}); }
  RefusedThreadStarts(const RefusedThreadStarts&) = delete;
  RefusedThreadStarts& operator=(const RefusedThreadStarts&) = delete;
};

// While it lives, every thread start takes `delay` longer before the thread
// exists.
class SlowThreadStarts {
 public:
  explicit SlowThreadStarts(std::chrono::milliseconds delay) {
    platform::SetThreadStartHook([delay](std::string_view) {
      std::this_thread::sleep_for(delay);
      return false;
    });
  }
  ~SlowThreadStarts() { platform::SetThreadStartHook({}); }
  SlowThreadStarts(const SlowThreadStarts&) = delete;
  SlowThreadStarts& operator=(const SlowThreadStarts&) = delete;
};

// The error a refused start of `role` gives.
inline std::string RefusedStartText(const std::string& role) {
  return "start thread \"" + role + "\": " +
         std::make_error_code(std::errc::resource_unavailable_try_again).message();
}

}  // namespace support
