#pragma once

// Running a prepared command to its end.

#include <string>

#include "base/error.h"
#include "executil/command.h"

namespace morvelle::executil {

// The exit record of a program that started and ended unsuccessfully (a
// non-zero exit code or a signal). Reachable through an error's chain with
// base::findDetail<ExitRecord>.
struct ExitRecord : base::ErrorDetail {
  int exitCode = -1;  // -1 when a signal ended the program
  int signal = 0;     // 0 for a normal exit
  bool coreDumped = false;
  std::string stderrText;
  // "exit status N", "signal: killed", "signal: segmentation fault (core dumped)", ...
  std::string statusText() const;
};

// Runs the command; standard error is collected into a buffer and shown in
// the ExitError of an unsuccessful run. Start failures pass through unchanged.
base::Status RunCmd(Command cmd);

struct CmdOutput {
  std::string output;   // standard output, also when the run failed
  base::Status status;  // success, an ExitError, or the start failure
};

// Runs the command collecting standard output; standard error is kept up to
// 64 KiB for the ExitError message.
CmdOutput GetCmdOutput(Command cmd);

}  // namespace morvelle::executil
