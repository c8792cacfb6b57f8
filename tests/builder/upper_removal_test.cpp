// The background removal's threads and the interrupt: SIGINT, SIGTERM and
// SIGHUP must reach the thread that runs the programs. A signal that a
// removal thread took would run the handler there, where no blocking call of
// the build returns EINTR for it.

#include "builder/upper_removal.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "interrupt/interrupt.h"
#include "support/testutil.h"

namespace morvelle::builder {
namespace {

// The main thread holds the signal back while the removal thread lives, so
// that only the removal thread could take it: it must leave it pending for
// the main thread. Each signal in a process of its own (a death test): the
// handlers and the recorded signal are process-wide.
TEST(BackgroundRemovalDeathTest, AnInterruptWaitsForTheMainThreadWhileTheRemovalRuns) {
  testutil::TempDir dir;
  const std::string layer = dir / "layer";
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    for (int i = 0; i < 200; ++i)
      testutil::putFile(layer + "/d" + std::to_string(i % 20) + "/f" + std::to_string(i), "x");
    EXPECT_EXIT(
        {
          if (!interrupt::installHandlers()) ::_exit(10);
          BackgroundRemoval removal;  // its thread waits for work from now on
          sigset_t held;
          sigemptyset(&held);
          sigaddset(&held, sig);
          ::pthread_sigmask(SIG_BLOCK, &held, nullptr);
          ::kill(::getpid(), sig);
          removal.add(layer, BackgroundRemoval::Failure::warn);
          removal.finish();
          if (interrupt::recordedSignal() != 0) ::_exit(11);  // a removal thread took it
          if (std::filesystem::exists(layer)) ::_exit(12);
          ::pthread_sigmask(SIG_UNBLOCK, &held, nullptr);
          if (interrupt::recordedSignal() != sig) ::_exit(13);
          ::_exit(0);
        },
        ::testing::ExitedWithCode(0), "")
        << ::sigabbrev_np(sig);
  }
}

}  // namespace
}  // namespace morvelle::builder
