#pragma once

// SIGINT, SIGTERM and SIGHUP during a build: the first one is recorded so
// the build can stop the running program, start no other but those of the
// clean-up, fail its current stage and clean up; a second one ends the
// process at once with the default action.

#include "base/error.h"

namespace morvelle::base {

// Installs the handlers (no SA_RESTART, so blocking calls return EINTR).
Status installInterruptHandlers();

// The first interrupting signal received, or 0.
int interruptSignal();

// A descriptor that becomes readable when a signal is recorded, for poll;
// -1 before the handlers are installed. Never read it: it stays readable.
int interruptFd();

// The detail of interruptedError, found through any wrapping with
// base::findDetail<Interrupted>.
struct Interrupted : ErrorDetail {
  explicit Interrupted(int signal) : signal(signal) {}
  int signal;
};

// "interrupted by SIGTERM", carrying Interrupted.
Error interruptedError(int signal);

}  // namespace morvelle::base
