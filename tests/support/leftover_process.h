#pragma once

// Watching a process that is not the test's own child (a program started by
// a program), to tell whether it outlived what started it.

#include <sys/types.h>

#include <chrono>
#include <optional>
#include <string>

#include "base/unique_fd.h"

namespace morvelle::testutil {

// The pid a shell wrote into `path` ("echo $$ > path", "echo $! > path"),
// once the whole line is there; nothing when it did not come in `timeout`.
std::optional<pid_t> awaitPidFile(const std::string& path, std::chrono::milliseconds timeout);

// A process held through a pidfd, so that a reused pid is never mistaken for
// it. Killed, if still alive, when the watch goes.
class LeftoverProcess {
 public:
  explicit LeftoverProcess(pid_t pid);
  ~LeftoverProcess();
  LeftoverProcess(const LeftoverProcess&) = delete;
  LeftoverProcess& operator=(const LeftoverProcess&) = delete;

  // False when the process was already gone when the watch began.
  bool watched() const { return pidfd_.valid(); }
  // True when it has ended (its descriptors are closed by then) within
  // `timeout`.
  bool endsWithin(std::chrono::milliseconds timeout) const;
  // Sends SIGKILL and waits for the end.
  void kill() const;

 private:
  base::UniqueFd pidfd_;
};

}  // namespace morvelle::testutil
