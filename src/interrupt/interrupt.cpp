/*
 * Records the first of SIGINT, SIGTERM or SIGHUP and wakes pollers through a pipe. The handler
 * stores the signal and writes one byte; each ProgramWatch polls the pipe's read end and sends its
 * program SIGTERM once, while admitStart reads the same record to refuse starts.
 */
#include "interrupt/interrupt.h"

#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

namespace morvelle::interrupt {
namespace {

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};

volatile sig_atomic_t recorded = 0;
int wakeRead = -1;
int wakeWrite = -1;

void onSignal(int sig) {
  // A second signal restores the default action and raises it, ending the process as that signal
  // would.
  if (recorded != 0) {
    // The second signal: the user means it.
    ::signal(sig, SIG_DFL);
    ::raise(sig);
    return;
  }
  recorded = sig;
  int saved = errno;
  char byte = 1;
  [[maybe_unused]] ssize_t n = ::write(wakeWrite, &byte, 1);
  errno = saved;
}

// The wake pipe stays readable once written: a poll on it returns at once
// from then on, so it is never read.
int wakeFd() { return wakeRead; }

}  // namespace

base::Status installHandlers() {
  if (wakeRead < 0) {
    int fds[2];
    // Non-blocking, so the handler's write never hangs; made once, so a repeated install reuses
    // it.
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0)
      return base::fail(base::wrap(base::sysError(errno), "pipe"));
    wakeRead = fds[0];
    wakeWrite = fds[1];
  }
  // No SA_RESTART, so blocking calls return EINTR; the mask keeps a second signal from
  // interrupting the handler.
  struct sigaction action {};
  action.sa_handler = onSignal;
  sigemptyset(&action.sa_mask);
  for (int sig : kSignals) sigaddset(&action.sa_mask, sig);
  for (int sig : kSignals) {
    if (::sigaction(sig, &action, nullptr) != 0)
      return base::fail(base::wrap(base::sysError(errno), "sigaction"));
  }
  return {};
}

int recordedSignal() { return recorded; }

base::Error interruptedError(int signal) {
  const char* abbrev = ::sigabbrev_np(signal);
  return base::Error(abbrev ? fmt::format("interrupted by SIG{}", abbrev)
                            : fmt::format("interrupted by signal {}", signal))
      .withDetail(std::make_shared<const Interrupted>(signal));
}

base::Result<Admission> admitStart(std::string_view path, bool cleanUp) {
  int signal = recorded;
  if (signal != 0 && !cleanUp)
    return base::fail(base::wrap(interruptedError(signal), "start {}", path));
  // A clean-up admitted after the signal gets false, so its watch is never armed.
  return Admission{.stoppedBySignal = signal == 0};
}

ProgramWatch::ProgramWatch(pid_t pid, Admission admission)
    : pid_(pid), armed_(admission.stoppedBySignal) {}

int ProgramWatch::fd() const { return armed_ ? wakeFd() : -1; }

void ProgramWatch::check() {
  if (!armed_ || recorded == 0) return;
  armed_ = false;
  ::kill(pid_, SIGTERM);
}

}  // namespace morvelle::interrupt
