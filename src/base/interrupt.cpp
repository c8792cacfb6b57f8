/*
 * Records the first SIGINT, SIGTERM or SIGHUP in a global and writes one byte to a pipe so that a
 * poll on interruptFd wakes. A second signal restores the default action and raises it again.
 * installInterruptHandlers must run before the descriptor is valid.
 */
#include "base/interrupt.h"

#include <fcntl.h>
#include <signal.h>
#include <string.h>
#include <unistd.h>

#include <cerrno>
#include <memory>

namespace morvelle::base {
namespace {

constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP};

volatile sig_atomic_t recorded = 0;
int wakeRead = -1;
int wakeWrite = -1;

void onSignal(int sig) {
  if (recorded != 0) {
    // The second signal: the user means it.
    ::signal(sig, SIG_DFL);
    ::raise(sig);
    return;
  }
  recorded = sig;
  // errno is saved and restored because write may change it under the interrupted code.
  int saved = errno;
  char byte = 1;
  [[maybe_unused]] ssize_t n = ::write(wakeWrite, &byte, 1);
  errno = saved;
}

}  // namespace

Status installInterruptHandlers() {
  if (wakeRead < 0) {
    int fds[2];
    // O_NONBLOCK keeps the handler's write from blocking when the pipe is full; a repeated install
    // keeps the existing pipe.
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) return fail(wrap(sysError(errno), "pipe"));
    wakeRead = fds[0];
    wakeWrite = fds[1];
  }
  struct sigaction action {};
  action.sa_handler = onSignal;
  sigemptyset(&action.sa_mask);
  for (int sig : kSignals) sigaddset(&action.sa_mask, sig);
  for (int sig : kSignals) {
    if (::sigaction(sig, &action, nullptr) != 0) return fail(wrap(sysError(errno), "sigaction"));
  }
  return {};
}

int interruptSignal() { return recorded; }

int interruptFd() { return wakeRead; }

Error interruptedError(int signal) {
  const char* abbrev = ::sigabbrev_np(signal);
  return Error(abbrev ? fmt::format("interrupted by SIG{}", abbrev)
                      : fmt::format("interrupted by signal {}", signal))
      .withDetail(std::make_shared<const Interrupted>(signal));
}

}  // namespace morvelle::base
