#include "executil/spawn.h"

#include <fcntl.h>
#include <linux/close_range.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>

#include "base/unique_fd.h"

extern char** environ;

namespace morvelle::executil {
namespace {

// The steps of the change of root, as a failure names them; `none` is any
// other setup step or exec.
enum class RootStep : int { none, unshare, makePrivate, bind, chdir, pivotRoot, detach };

const char* rootStepName(RootStep step) {
  switch (step) {
    case RootStep::none:
      break;
    case RootStep::unshare:
      return "unshare mount namespace for";
    case RootStep::makePrivate:
      return "make mounts private for";
    case RootStep::bind:
      return "bind";
    case RootStep::chdir:
      return "chdir";
    case RootStep::pivotRoot:
      return "pivot_root";
    case RootStep::detach:
      return "detach old root from";
  }
  return "";
}

// What the child reports through the pipe before it ends.
struct ChildFailure {
  int err;
  RootStep step;
};

// Everything from here to exec runs in the forked child, possibly a copy of
// a process with other threads: only async-signal-safe calls, no allocation.

[[noreturn]] void failChild(int reportFd, int err, RootStep step = RootStep::none) {
  ChildFailure failure{err, step};
  while (::write(reportFd, &failure, sizeof failure) < 0 && errno == EINTR) {
  }
  ::_exit(127);
}

// Makes `root` the root of a mount namespace of the child's own: every
// mount of ours copied and made private (nothing propagates back), the
// root bound onto itself with what is mounted below it (pivot_root wants a
// mount point), swapped in as "/" and the old root detached. Nothing of the
// host stays reachable from there; a chroot into a subdirectory and ".."
// climb no higher than the new root.
void enterRoot(const char* root, int reportFd) {
  if (::unshare(CLONE_NEWNS) != 0) failChild(reportFd, errno, RootStep::unshare);
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
    failChild(reportFd, errno, RootStep::makePrivate);
  if (::mount(root, root, nullptr, MS_BIND | MS_REC, nullptr) != 0)
    failChild(reportFd, errno, RootStep::bind);
  if (::chdir(root) != 0) failChild(reportFd, errno, RootStep::chdir);
  // The old root goes on top of the new one and is taken off at once, so
  // no directory of the tree is needed to hold it.
  if (::syscall(SYS_pivot_root, ".", ".") != 0) failChild(reportFd, errno, RootStep::pivotRoot);
  if (::umount2(".", MNT_DETACH) != 0) failChild(reportFd, errno, RootStep::detach);
  if (::chdir("/") != 0) failChild(reportFd, errno, RootStep::chdir);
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

// The soft limit goes down to what was asked for (never above the hard
// limit); the hard one stays.
int setOpenFileSoftLimit(rlim_t softLimit) {
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return errno;
  limit.rlim_cur = softLimit < limit.rlim_max ? softLimit : limit.rlim_max;
  return ::setrlimit(RLIMIT_NOFILE, &limit) != 0 ? errno : 0;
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
  // Before exec and before the new root: bubblewrap and all it starts are
  // in the cgroup from their first instruction.
  for (size_t i = 0; i < setup.cgroupProcsFdCount; ++i) {
    while (::write(setup.cgroupProcsFds[i], "0", 1) != 1) {
      if (errno != EINTR) failChild(reportFd, errno);
    }
  }
  if (setup.pivotRoot != nullptr) enterRoot(setup.pivotRoot, reportFd);
  if (setup.openFileSoftLimit != nullptr) {
    if (int err = setOpenFileSoftLimit(*setup.openFileSoftLimit); err != 0)
      failChild(reportFd, err);
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  ::execve(setup.path, setup.argv, setup.envp != nullptr ? setup.envp : environ);
  failChild(reportFd, errno);
}

// What the child reported before exec; err is 0 once exec closed the pipe.
ChildFailure childReport(int reportFd) {
  ChildFailure failure{0, RootStep::none};
  ssize_t n;
  while ((n = ::read(reportFd, &failure, sizeof failure)) < 0 && errno == EINTR) {
  }
  if (n != sizeof failure) failure.err = 0;
  return failure;
}

base::Error startFailure(const ChildSetup& setup, const ChildFailure& failure) {
  if (failure.step == RootStep::none) return base::sysError(failure.err, "start", setup.path);
  return base::wrap(base::sysError(failure.err, rootStepName(failure.step), setup.pivotRoot),
                    "start {}", setup.path);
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
  if (ChildFailure failure = childReport(reportRead.get()); failure.err != 0) {
    reap(pid);
    return base::fail(startFailure(setup, failure));
  }
  return Started{pid, admission};
}

}  // namespace morvelle::executil
