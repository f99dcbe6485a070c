// The interrupt trap. Interrupts are raised with POSIX signals; on Windows
// the console control events cannot be sent to oneself reliably (and not at
// all under Wine without a terminal), so these run on POSIX only.

#include <gtest/gtest.h>

#ifndef _WIN32
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "platform/interrupt.h"
#include "platform_test_util.h"

namespace {

// The early exit and ExitProcessNow end the process, so they run in a
// fresh child of the test binary ("threadsafe" death tests re-execute it,
// rather than fork a process that may hold other tests' threads and an
// already armed trap).
class InterruptDeathTest : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(InterruptDeathTest, AnInterruptBeforeTheTrapEndsTheProcessWithStatus2) {
  EXPECT_EXIT(
      {
        platform::InstallEarlyInterruptExit();
        ::raise(SIGINT);
        std::fputs("survived the interrupt", stderr);
        std::exit(0);
      },
      ::testing::ExitedWithCode(2), "^$");
}

TEST_F(InterruptDeathTest, SigpipeNoLongerEndsTheProcess) {
  EXPECT_EXIT(
      {
        platform::InstallEarlyInterruptExit();
        ::raise(SIGPIPE);
        std::_Exit(7);
      },
      ::testing::ExitedWithCode(7), "");
}

void SayAtExit() { std::fputs("static destructors ran", stderr); }

TEST_F(InterruptDeathTest, ExitProcessNowSkipsExitHandlers) {
  EXPECT_EXIT(
      {
        std::atexit(SayAtExit);
        platform::ExitProcessNow(5);
      },
      ::testing::ExitedWithCode(5), "^$");
}

// The first interrupt after arming only wakes the waiter; the next one is
// the user's way out of a stop that cannot finish.
TEST_F(InterruptDeathTest, AnInterruptAfterTheOneWaitedForEndsTheProcessWithStatus2) {
  EXPECT_EXIT(
      {
        platform::InstallEarlyInterruptExit();
        platform::ArmInterruptTrap();
        ::raise(SIGINT);
        platform::WaitForInterrupt();
        std::fputs("woken\n", stderr);
        ::raise(SIGINT);
        std::fputs("survived the second interrupt", stderr);
        std::exit(0);
      },
      ::testing::ExitedWithCode(2), "^woken\n$");
}

TEST(InterruptTest, TheFirstInterruptAfterArmingWakesTheWaiterOnly) {
  platform::InstallEarlyInterruptExit();
  platform::ArmInterruptTrap();
  auto waited = platformtest::StartCall([] {
    platform::WaitForInterrupt();
    return true;
  });
  ::raise(SIGINT);
  ASSERT_TRUE(platformtest::Await(waited)) << "the waiter was not woken";

  // The process goes on, and a wait after the interrupt returns at once.
  // (A further interrupt would end this test program: the death test above
  // sends it.)
  auto again = platformtest::WithinPatience([] {
    platform::WaitForInterrupt();
    return true;
  });
  EXPECT_TRUE(again) << "a wait after the interrupt did not return";
}

}  // namespace
#endif  // _WIN32
