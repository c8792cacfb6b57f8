// The runner under SIGINT, SIGTERM and SIGHUP: it wakes from its waits and
// stops the running program (the rules themselves are tested with the
// interrupt module). Each case runs in a forked child (a death test), since
// the handlers and the recorded signal are process-wide.

#include "interrupt/interrupt.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "executil/process.h"
#include "support/testutil.h"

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
          if (!interrupt::installHandlers()) ::_exit(10);
          signalMeLater(sig, 200);
          auto started = std::chrono::steady_clock::now();
          base::Status run = executil::Run(makeCommand("/bin/sleep", {"30"}));
          auto took = std::chrono::steady_clock::now() - started;
          reap();
          if (run) ::_exit(11);
          if (run.error().message() != "signal: terminated") ::_exit(12);
          if (interrupt::recordedSignal() != sig) ::_exit(13);
          if (took > std::chrono::seconds(10)) ::_exit(14);
          ::_exit(0);
        },
        ::testing::ExitedWithCode(0), "")
        << sig;
  }
}

// While the C library sets a child up it blocks signals in this process, so
// a signal sent then is only recorded as the spawn returns, with the child
// already started. Here the child's setup waits on a FIFO standing in for
// /dev/null until the signal has been sent; the child must still be stopped.
TEST(InterruptDeathTest, SignalDuringTheStartStopsTheProgram) {
  testutil::TempDir dir;
  const std::string fifo = dir / "null";
  EXPECT_EXIT(
      {
        testutil::enterPrivateMountNamespace();
        if (::mkfifo(fifo.c_str(), 0666) != 0) ::_exit(10);
        if (::mount(fifo.c_str(), "/dev/null", nullptr, MS_BIND, nullptr) != 0) ::_exit(11);
        if (!interrupt::installHandlers()) ::_exit(12);
        pid_t me = ::getpid();
        if (::fork() == 0) {
          // The child's setup blocks opening its standard input until a
          // writer comes; by then this process has its signals blocked.
          ::usleep(300 * 1000);
          ::kill(me, SIGTERM);
          ::usleep(100 * 1000);
          int fd = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
          ::_exit(fd >= 0 ? 0 : 1);
        }
        auto started = std::chrono::steady_clock::now();
        base::Status run = executil::Run(makeCommand("/bin/sleep", {"5"}));
        auto took = std::chrono::steady_clock::now() - started;
        reap();
        if (interrupt::recordedSignal() != SIGTERM) ::_exit(13);
        if (run) ::_exit(14);
        if (run.error().message() != "signal: terminated") ::_exit(15);
        if (took > std::chrono::seconds(3)) ::_exit(16);
        ::_exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace morvelle::executil
