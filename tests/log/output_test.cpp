// The tool's own output never stops it: a reader that went away or a write
// cut short by a signal.

#include "log/output.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/time.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>

#include "log/logger.h"

namespace morvelle::log {
namespace {

// As the program runs: SIGPIPE ignored, standard output a pipe nobody reads.
TEST(OutputDeathTest, GoneReaderNeitherKillsNorStopsTheProcess) {
  EXPECT_EXIT(
      {
        ::signal(SIGPIPE, SIG_IGN);
        int fds[2];
        if (::pipe2(fds, O_CLOEXEC) != 0) ::_exit(10);
        ::close(fds[0]);
        ::dup2(fds[1], STDOUT_FILENO);
        ::dup2(fds[1], STDERR_FILENO);
        for (int i = 0; i < 3; ++i) {
          Debug("Preparing build environment...");
          Warningf("failed to build: {}", "x");
          writeAll(STDERR_FILENO, "usage\n");
        }
        ::_exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

void onAlarm(int) {}

// Writes a long line through a pipe to a slow reader while a timer keeps
// interrupting the write; ends with 0 when the reader got all of it.
[[noreturn]] void writeLongLineUnderSignals() {
  constexpr size_t kLine = 1 << 20;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) ::_exit(10);
  pid_t reader = ::fork();
  if (reader == 0) {
    ::close(fds[1]);
    ::usleep(100 * 1000);
    size_t got = 0;
    char buf[65536];
    for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) {
      got += static_cast<size_t>(n);
      ::usleep(1000);
    }
    ::_exit(got == kLine ? 0 : 1);
  }
  ::close(fds[0]);
  struct sigaction alarm {};
  alarm.sa_handler = onAlarm;
  ::sigaction(SIGALRM, &alarm, nullptr);
  itimerval every = {{0, 2000}, {0, 2000}};
  ::setitimer(ITIMER_REAL, &every, nullptr);
  writeAll(fds[1], std::string(kLine, 'x'));
  itimerval off = {};
  ::setitimer(ITIMER_REAL, &off, nullptr);
  ::close(fds[1]);
  int status = 0;
  while (::waitpid(reader, &status, 0) < 0) {
  }
  ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 20);
}

// A write blocked on a full pipe returns early when a signal comes (the
// tool's handlers do not restart calls); the rest of the line still follows.
TEST(OutputDeathTest, WriteCutShortBySignalsIsFinished) {
  EXPECT_EXIT(writeLongLineUnderSignals(), ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace morvelle::log
