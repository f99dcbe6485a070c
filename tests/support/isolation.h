#pragma once
// Tests that open sockets run only inside a private network namespace made
// for the run (see scripts/in-netns): the drone's address 192.168.10.1 is on
// the loopback device there and nothing else is reachable. Outside such a
// namespace these tests fail at once instead of touching a real network.

#include <gtest/gtest.h>

namespace support {

// Checked once, by the test main, before any test runs.
bool NetworkIsolated();
const char* IsolationProblem();

}  // namespace support

#define REQUIRE_ISOLATED_NETWORK() \
  REQUIRE_ISOLATED_NETWORK_RUN_BY("scripts/in-netns")

// `how`: the command that gives this suite its namespace, for the refusal.
#define REQUIRE_ISOLATED_NETWORK_RUN_BY(how)                              \
  do {                                                                    \
    if (!::support::NetworkIsolated()) {                                  \
      GTEST_FAIL() << "refusing to open sockets outside a private network " \
                      "namespace: "                                       \
                   << ::support::IsolationProblem()                       \
                   << " (run the suite through " << (how) << ")";         \
    }                                                                     \
  } while (0)
