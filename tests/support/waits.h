#pragma once
// Bounded waits of the in-process tests: for a condition that should come
// true at once, and for one that should stay true a while.

#include <chrono>
#include <functional>
#include <thread>

namespace support {

using namespace std::chrono_literals;

// Generous: a busy machine under ThreadSanitizer may take long for a step.
inline constexpr auto kPatience = 10s;

// Whether `done` becomes true within the patience bound.
inline bool Eventually(const std::function<bool()>& done) {
  const auto until = std::chrono::steady_clock::now() + kPatience;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    std::this_thread::yield();
  }
  return true;
}

// Whether `holds` stays true for `span`: the check that something does NOT
// happen can only watch for a while.
inline bool StaysFor(const std::function<bool()>& holds,
                     std::chrono::milliseconds span = 100ms) {
  const auto until = std::chrono::steady_clock::now() + span;
  while (std::chrono::steady_clock::now() < until) {
    if (!holds()) return false;
    std::this_thread::yield();
  }
  return holds();
}

}  // namespace support
