// Which programs start after the first signal, and which the signal stops.
// Each case runs in a forked child (a death test): the handlers and the
// recorded signal are process-wide.

#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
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

// Until exec the child would run our handler, which only records a SIGTERM
// sent then: the signal waits, blocked, until the child has the default.
pid_t startShell(const char* script) {
  sigset_t term, saved;
  sigemptyset(&term);
  sigaddset(&term, SIGTERM);
  ::sigprocmask(SIG_BLOCK, &term, &saved);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::signal(SIGTERM, SIG_DFL);
    ::sigprocmask(SIG_SETMASK, &saved, nullptr);
    ::execl("/bin/sh", "sh", "-c", script, nullptr);
    ::_exit(127);
  }
  ::sigprocmask(SIG_SETMASK, &saved, nullptr);
  return pid;
}

bool readable(int fd) {
  pollfd ready{fd, POLLIN, 0};
  return ::poll(&ready, 1, 0) == 1;
}

// The watch alone, without the runner: the program started before the
// signal gets SIGTERM when it comes, one started after it is left alone.
TEST(InterruptDeathTest, WatchStopsOnlyAProgramStartedBeforeTheSignal) {
  EXPECT_EXIT(
      {
        if (!installHandlers()) ::_exit(10);
        auto before = admitStart("/bin/sh", false);
        if (!before || !before->stoppedBySignal) ::_exit(11);
        ProgramWatch running(startShell("exec sleep 30"), *before);
        if (running.fd() < 0 || readable(running.fd())) ::_exit(12);
        running.check();
        int status = 0;
        if (::waitpid(-1, &status, WNOHANG) != 0) ::_exit(13);

        ::raise(SIGTERM);
        if (!readable(running.fd())) ::_exit(14);
        running.check();
        if (::wait(&status) < 0 || !WIFSIGNALED(status) || WTERMSIG(status) != SIGTERM) ::_exit(15);
        if (running.fd() != -1) ::_exit(16);

        auto after = admitStart("/bin/sh", true);
        if (!after || after->stoppedBySignal) ::_exit(17);
        ProgramWatch cleanUp(startShell("sleep 0.2; exit 3"), *after);
        if (cleanUp.fd() != -1) ::_exit(18);
        cleanUp.check();
        if (::wait(&status) < 0 || !WIFEXITED(status) || WEXITSTATUS(status) != 3) ::_exit(19);
        ::_exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace morvelle::interrupt
