// Which programs start after the first signal, and which the signal stops.
// Each case runs in a forked child (a death test): the handlers and the
// recorded signal are process-wide.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <string>

#include "executil/process.h"
#include "interrupt/interrupt.h"
#include "support/testutil.h"

namespace morvelle::interrupt {
namespace {

// After the first signal nothing new starts (an `ostree commit` between two
// steps of a stage would still move the branch), except the clean-up's own
// programs, which run to their end undisturbed.
TEST(InterruptDeathTest, AfterTheSignalOnlyCleanUpStepsStart) {
  testutil::TempDir dir;
  const std::string marker = dir / "marker";
  EXPECT_EXIT(
      {
        if (!installHandlers()) ::_exit(10);
        ::raise(SIGTERM);

        base::Status refused = executil::Run(executil::makeCommand("/usr/bin/touch", {marker}));
        if (refused) ::_exit(11);
        if (refused.error().message() != "start /usr/bin/touch: interrupted by SIGTERM")
          ::_exit(12);
        const auto* cause = base::findDetail<Interrupted>(refused.error());
        if (cause == nullptr || cause->signal != SIGTERM) ::_exit(13);
        if (::access(marker.c_str(), F_OK) == 0) ::_exit(14);

        executil::Command cleanUp =
            executil::makeCommand("/bin/sh", {"-c", "sleep 0.2; touch " + marker + "; exit 3"});
        cleanUp.cleanUp = true;
        base::Status ran = executil::Run(cleanUp);
        if (ran || ran.error().message() != "exit status 3") ::_exit(15);
        if (::access(marker.c_str(), F_OK) != 0) ::_exit(16);
        ::_exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace morvelle::interrupt
