#pragma once

// What SIGINT, SIGTERM and SIGHUP do to a build, all in one place.
//
// The first one is recorded and nothing else happens at once: blocking calls
// return EINTR (the handlers do not restart them) and the descriptor each
// ProgramWatch polls becomes readable, so the build can
//  - stop the program running when it came: a program started before the
//    first signal gets SIGTERM, once (ProgramWatch);
//  - start no new program but those of the clean-up (fuser, fusermount):
//    any other start is refused with "start <path>: interrupted by SIGTERM"
//    (admitStart); a clean-up program started after the signal runs to its
//    end undisturbed;
//  - fail the stage it is in, naming the signal even when the stage itself
//    got through (stageOutcome), and run its clean-up.
// A second one ends the process at once with the signal's default action.

#include <sys/types.h>

#include <string_view>

#include "base/error.h"

namespace morvelle::interrupt {

// Installs the handlers for the three signals, before the build starts its
// first program.
base::Status installHandlers();

// The first signal received, or 0.
int recordedSignal();

// The detail of interruptedError, found through any wrapping with
// base::findDetail<Interrupted>.
struct Interrupted : base::ErrorDetail {
  explicit Interrupted(int signal) : signal(signal) {}
  int signal;
};

// "interrupted by SIGTERM", carrying Interrupted.
base::Error interruptedError(int signal);

// Whether the program about to start is stopped by the first signal.
struct Admission {
  bool stoppedBySignal;  // started before the first signal
};

// Asked as a program is started, with every signal held so that the answer
// and the fork are one step: a signal sent meanwhile is recorded once the
// program exists, and the program is then stopped (see ProgramWatch).
// Before the first signal every program may start, and is stopped by it.
// After it only a clean-up step (`cleanUp`) may start, and it runs on; any
// other is refused with "start <path>: interrupted by SIGTERM", the
// interruptedError as its cause.
base::Result<Admission> admitStart(std::string_view path, bool cleanUp);

// The first signal as one running program sees it. The runner polls fd()
// with the program's own descriptors and calls check() whenever it is
// readable or a blocking call returned EINTR.
class ProgramWatch {
 public:
  ProgramWatch(pid_t pid, Admission admission);

  // Becomes readable when the signal that stops the program is recorded
  // (never read it); -1 when no signal will stop it: the handlers are not
  // installed, it started after the signal or has already been stopped.
  int fd() const;
  // Sends the program SIGTERM if the signal has come and it was started
  // before; only the first call that finds the signal sends it.
  void check();

 private:
  pid_t pid_;
  bool armed_;
};

// A stage's outcome as the build reports it: the stage's error wrapped in
// `what` ("failed to deploy: <error>"); once a signal has been recorded the
// stage fails even when it got through, as "<what>: interrupted by SIGTERM",
// or "<what>: interrupted by SIGTERM: <error>" keeping the stage's error as
// the cause. A stage that failed with interruptedError itself (it stopped
// for the signal) reads "<what>: interrupted by SIGTERM".
base::Status stageOutcome(base::Status outcome, std::string_view what);

}  // namespace morvelle::interrupt
