// The runner under SIGINT, SIGTERM and SIGHUP: it wakes from its waits and
// stops the running program (the rules themselves are tested with the
// interrupt module). Each case runs in a forked child (a death test), since
// the handlers and the recorded signal are process-wide.

#include "interrupt/interrupt.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <vector>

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

// Fork handlers that land a signal inside the window in which the runner
// holds every signal for a start (from the admission to the end of the
// fork), one in this process and one in the new child, each right after
// the fork. `inWindow` is what this process had recorded at that moment.
struct SignalAtFork {
  int toParent = 0;
  int toChild = 0;
  int inWindow = -1;
};
SignalAtFork* atFork = nullptr;

void signalParentAfterFork() {
  if (atFork == nullptr || atFork->toParent == 0) return;
  ::kill(::getpid(), atFork->toParent);
  atFork->inWindow = interrupt::recordedSignal();
}

void signalChildAfterFork() {
  if (atFork != nullptr && atFork->toChild != 0) ::raise(atFork->toChild);
}

// Signals are held while a program is started, so that the admission and
// the fork are one step and the child starts with every signal blocked
// until it has dropped our handlers:
//  - a signal to this process is recorded only once the program exists, and
//    the program is then stopped;
//  - a signal to the child waits until its handlers are the defaults, and
//    ends it: it never runs our handler (which would record it in the child
//    only, and let the program run).
TEST(InterruptDeathTest, SignalWhileSignalsAreHeldForTheStart) {
  struct Case {
    const char* name;
    SignalAtFork signals;
    std::vector<std::string> program;
    int recordedAfter;  // what this process has recorded once the run ended
  };
  const Case cases[] = {
      {"to this process", {.toParent = SIGTERM}, {"/bin/sleep", "30"}, SIGTERM},
      {"to the child", {.toChild = SIGTERM}, {"/bin/true"}, 0},
  };
  for (const Case& c : cases) {
    EXPECT_EXIT(
        {
          if (!interrupt::installHandlers()) ::_exit(10);
          SignalAtFork signals = c.signals;
          atFork = &signals;
          if (::pthread_atfork(nullptr, signalParentAfterFork, signalChildAfterFork) != 0)
            ::_exit(11);
          auto started = std::chrono::steady_clock::now();
          std::vector<std::string> args(c.program.begin() + 1, c.program.end());
          base::Status run = executil::Run(makeCommand(c.program[0], args));
          auto took = std::chrono::steady_clock::now() - started;
          if (c.signals.toParent != 0 && signals.inWindow != 0) ::_exit(12);
          if (run) ::_exit(13);
          if (run.error().message() != "signal: terminated") ::_exit(14);
          if (interrupt::recordedSignal() != c.recordedAfter) ::_exit(15);
          if (took > std::chrono::seconds(10)) ::_exit(16);
          ::_exit(0);
        },
        ::testing::ExitedWithCode(0), "")
        << c.name;
  }
}

}  // namespace
}  // namespace morvelle::executil
