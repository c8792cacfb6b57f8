// SIGINT, SIGTERM and SIGHUP during a run. Each case runs in a forked child
// (a death test), since the handlers and the recorded signal are
// process-wide.

#include "base/interrupt.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>

#include "executil/process.h"

namespace morvelle::executil {
namespace {

// Sends `sig` to this process after `delayMs`, from a helper process.
void signalMeLater(int sig, int delayMs) {
  pid_t me = ::getpid();
  if (::fork() == 0) {
    ::usleep(static_cast<useconds_t>(delayMs) * 1000);
    ::kill(me, sig);
    ::_exit(0);
  }
}

bool reap() {
  int status;
  return ::wait(&status) > 0;
}

TEST(InterruptDeathTest, FirstSignalStopsTheRunningProgramAndIsRecorded) {
  for (int sig : {SIGINT, SIGTERM, SIGHUP}) {
    EXPECT_EXIT(
        {
          if (!base::installInterruptHandlers()) ::_exit(10);
          signalMeLater(sig, 200);
          auto started = std::chrono::steady_clock::now();
          base::Status run = executil::Run(makeCommand("/bin/sleep", {"30"}));
          auto took = std::chrono::steady_clock::now() - started;
          reap();
          if (run) ::_exit(11);
          if (run.error().message() != "signal: terminated") ::_exit(12);
          if (base::interruptSignal() != sig) ::_exit(13);
          if (took > std::chrono::seconds(10)) ::_exit(14);
          ::_exit(0);
        },
        ::testing::ExitedWithCode(0), "")
        << sig;
  }
}

TEST(InterruptDeathTest, ProgramsStartedAfterTheSignalRunUndisturbed) {
  // The clean-up runs programs after an interruption; they must not be stopped.
  EXPECT_EXIT(
      {
        if (!base::installInterruptHandlers()) ::_exit(10);
        ::raise(SIGTERM);
        base::Status run = executil::Run(makeCommand("/bin/sh", {"-c", "sleep 0.2; exit 3"}));
        if (run || run.error().message() != "exit status 3") ::_exit(11);
        ::_exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(InterruptDeathTest, SecondSignalEndsTheProcessAtOnce) {
  EXPECT_EXIT(
      {
        if (!base::installInterruptHandlers()) ::_exit(10);
        ::raise(SIGINT);
        if (base::interruptSignal() != SIGINT) ::_exit(11);
        ::raise(SIGTERM);
        ::_exit(0);
      },
      ::testing::KilledBySignal(SIGTERM), "");
}

TEST(Interrupt, ErrorNamesTheSignal) {
  EXPECT_EQ(base::interruptedError(SIGTERM).message(), "interrupted by SIGTERM");
  EXPECT_EQ(base::interruptedError(SIGINT).message(), "interrupted by SIGINT");
  EXPECT_EQ(base::interruptedError(SIGHUP).message(), "interrupted by SIGHUP");
}

}  // namespace
}  // namespace morvelle::executil
