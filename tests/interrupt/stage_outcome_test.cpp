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
  enum class Stage { succeeds, failsBusy, stopsForTheSignal };
  struct Case {
    bool interrupted;
    Stage stage;          // failsBusy: "device or resource busy" (EBUSY)
    std::string message;  // empty for success
  };
  const Case cases[] = {
      {false, Stage::succeeds, ""},
      {false, Stage::failsBusy, "failed to deploy: device or resource busy"},
      {true, Stage::succeeds, "failed to deploy: interrupted by SIGTERM"},
      {true, Stage::failsBusy, "failed to deploy: interrupted by SIGTERM: device or resource busy"},
      // The stage saw the signal itself and stopped: named once.
      {true, Stage::stopsForTheSignal, "failed to deploy: interrupted by SIGTERM"},
  };
  for (const Case& c : cases) {
    // Each case in a process of its own: the signal is recorded once per
    // process.
    EXPECT_EXIT(
        {
          if (!installHandlers()) ::_exit(10);
          if (c.interrupted) ::raise(SIGTERM);
          base::Status stage = base::ok();
          if (c.stage == Stage::failsBusy) stage = base::fail(base::sysError(EBUSY));
          if (c.stage == Stage::stopsForTheSignal) stage = base::fail(interruptedError(SIGTERM));
          base::Status outcome = stageOutcome(stage, "failed to deploy");
          std::string message = outcome ? "" : outcome.error().message();
          if (message != c.message) ::_exit(11);
          if (c.stage == Stage::failsBusy && !base::hasErrno(outcome.error(), EBUSY)) ::_exit(12);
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
