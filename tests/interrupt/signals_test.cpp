// What the first and the second signal do to the process. Each case runs in
// a forked child (a death test): the handlers and the recorded signal are
// process-wide.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include "interrupt/interrupt.h"

namespace morvelle::interrupt {
namespace {

TEST(InterruptDeathTest, SecondSignalEndsTheProcessAtOnce) {
  EXPECT_EXIT(
      {
        if (!installHandlers()) ::_exit(10);
        ::raise(SIGINT);
        if (recordedSignal() != SIGINT) ::_exit(11);
        ::raise(SIGTERM);
        ::_exit(0);
      },
      ::testing::KilledBySignal(SIGTERM), "");
}

TEST(Interrupt, ErrorNamesTheSignal) {
  EXPECT_EQ(interruptedError(SIGTERM).message(), "interrupted by SIGTERM");
  EXPECT_EQ(interruptedError(SIGINT).message(), "interrupted by SIGINT");
  EXPECT_EQ(interruptedError(SIGHUP).message(), "interrupted by SIGHUP");
}

}  // namespace
}  // namespace morvelle::interrupt
