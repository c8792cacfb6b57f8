// What a stage returns, with and without a signal recorded meanwhile.

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "interrupt/interrupt.h"

namespace morvelle::interrupt {
namespace {

TEST(StageOutcomeDeathTest, NamesTheSignalEvenWhenTheStageGotThrough) {
  struct Case {
    bool interrupted;
    bool stageFails;      // with "device or resource busy" (EBUSY)
    std::string message;  // empty for success
  };
  const Case cases[] = {
      {false, false, ""},
      {false, true, "failed to deploy: device or resource busy"},
      {true, false, "failed to deploy: interrupted by SIGTERM"},
      {true, true, "failed to deploy: interrupted by SIGTERM: device or resource busy"},
  };
  for (const Case& c : cases) {
    // Each case in a process of its own: the signal is recorded once per
    // process.
    EXPECT_EXIT(
        {
          if (!installHandlers()) ::_exit(10);
          if (c.interrupted) ::raise(SIGTERM);
          base::Status stage = c.stageFails ? base::fail(base::sysError(EBUSY)) : base::ok();
          base::Status outcome = stageOutcome(stage, "failed to deploy");
          std::string message = outcome ? "" : outcome.error().message();
          if (message != c.message) ::_exit(11);
          if (c.stageFails && !base::hasErrno(outcome.error(), EBUSY)) ::_exit(12);
          if (c.interrupted) {
            const auto* cause = base::findDetail<Interrupted>(outcome.error());
            if (cause == nullptr || cause->signal != SIGTERM) ::_exit(13);
          }
          ::_exit(0);
        },
        ::testing::ExitedWithCode(0), "")
        << c.message;
  }
}

}  // namespace
}  // namespace morvelle::interrupt
