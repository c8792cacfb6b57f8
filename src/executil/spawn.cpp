#include "executil/spawn.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "base/unique_fd.h"

extern char** environ;

namespace morvelle::executil {
namespace {

// Everything from here to exec runs in the forked child, possibly a copy of
// a process with other threads: only async-signal-safe calls, no allocation.

[[noreturn]] void failChild(int reportFd, int err) {
  while (::write(reportFd, &err, sizeof err) < 0 && errno == EINTR) {
  }
  ::_exit(127);
}

// Our handlers would run in the child until exec (the interrupt handler
// would wake the parent's poll); a child starts with the defaults instead.
void resetSignalHandlers() {
  struct sigaction defaults {};
  defaults.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) {
    struct sigaction current {};
    if (::sigaction(sig, nullptr, &current) != 0) continue;
    bool handled = (current.sa_flags & SA_SIGINFO) != 0 ||
                   (current.sa_handler != SIG_DFL && current.sa_handler != SIG_IGN);
    if (handled || sig == SIGPIPE) ::sigaction(sig, &defaults, nullptr);
  }
}

int connectStream(int target, const ChildStream& stream) {
  if (stream.from < 0) {
    int fd = ::open("/dev/null", target == STDIN_FILENO ? O_RDONLY : O_WRONLY);
    if (fd < 0) return errno;
    if (fd == target) return 0;
    int rc = ::dup2(fd, target);
    int err = errno;
    ::close(fd);
    return rc < 0 ? err : 0;
  }
  // A descriptor already in place only loses its close-on-exec flag, so our
  // own stream reaches the child even when it was opened with O_CLOEXEC.
  if (stream.from == target) return ::fcntl(target, F_SETFD, 0) < 0 ? errno : 0;
  return ::dup2(stream.from, target) < 0 ? errno : 0;
}

[[noreturn]] void runChild(const ChildSetup& setup, pid_t parent, int reportFd) {
  if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0) failChild(reportFd, errno);
  // The parent may have died before the signal was asked for.
  if (::getppid() != parent) ::_exit(127);
  resetSignalHandlers();
  for (int target = 0; target < 3; ++target) {
    if (int err = connectStream(target, setup.streams[target]); err != 0) failChild(reportFd, err);
  }
  // Nothing of ours beyond the three streams, the passed descriptor and the
  // kept ones, even one that some library opened without close-on-exec.
  if (::close_range(STDERR_FILENO + 1, ~0U, CLOSE_RANGE_CLOEXEC) != 0) failChild(reportFd, errno);
  if (setup.passedFd > STDERR_FILENO && ::fcntl(setup.passedFd, F_SETFD, 0) != 0)
    failChild(reportFd, errno);
  for (size_t i = 0; i < setup.keepFdCount; ++i) {
    if (::fcntl(setup.keepFds[i], F_SETFD, 0) != 0) failChild(reportFd, errno);
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execve(setup.path, setup.argv, environ);
  failChild(reportFd, errno);
}

// The errno the child reported before exec, or 0 once exec closed the pipe.
int childReport(int reportFd) {
  int err = 0;
  ssize_t n;
  while ((n = ::read(reportFd, &err, sizeof err)) < 0 && errno == EINTR) {
  }
  return n == sizeof err ? err : 0;
}

void reap(pid_t pid) {
  int status;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
}

// Holds back every signal until it goes, so that the admission and the fork
// are one step (see interrupt::admitStart).
class SignalsHeld {
 public:
  SignalsHeld() {
    sigset_t all;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &saved_);
  }
  ~SignalsHeld() { ::pthread_sigmask(SIG_SETMASK, &saved_, nullptr); }
  SignalsHeld(const SignalsHeld&) = delete;
  SignalsHeld& operator=(const SignalsHeld&) = delete;

 private:
  sigset_t saved_;
};

}  // namespace

base::Result<Started> spawnChild(const ChildSetup& setup) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return base::fail(base::wrap(base::sysError(errno), "pipe"));
  base::UniqueFd reportRead(fds[0]);
  base::UniqueFd reportWrite(fds[1]);

  pid_t pid = 0;
  interrupt::Admission admission{};
  {
    SignalsHeld held;
    admission = TRY(interrupt::admitStart(setup.path, setup.startsAfterInterrupt));
    pid_t parent = ::getpid();
    pid = ::fork();
    if (pid == 0) runChild(setup, parent, reportWrite.get());
    if (pid < 0) return base::fail(base::sysError(errno, "start", setup.path));
  }
  reportWrite.reset();
  if (int err = childReport(reportRead.get()); err != 0) {
    reap(pid);
    return base::fail(base::sysError(err, "start", setup.path));
  }
  return Started{pid, admission};
}

}  // namespace morvelle::executil
