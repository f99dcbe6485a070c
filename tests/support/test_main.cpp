#include <cstdio>

#include <gtest/gtest.h>

#include "platform/interrupt.h"
#include "support/isolation.h"
#include "support/isolation_probe.h"

namespace support {
namespace {

const char* problem = "not checked";

}  // namespace

bool NetworkIsolated() { return problem == nullptr; }
const char* IsolationProblem() { return problem ? problem : ""; }

}  // namespace support

int main(int argc, char** argv) {
  testing::InitGoogleTest(&argc, argv);
  support::problem = support::FindIsolationProblem();
  int rc = RUN_ALL_TESTS();
  std::fflush(stdout);
  std::fflush(stderr);
  // Threads of the link are never joined; leave without static destructors
  // so that they cannot race them.
  platform::ExitProcessNow(rc);
}
